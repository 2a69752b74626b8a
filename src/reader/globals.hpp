#pragma once
#include <cstdint>
#include <string>

// The six option values, written once by main before read starts.
extern std::string queueName;
extern std::string host;
extern std::string username;
extern std::string password;
extern std::string protocol;
extern int64_t port;
