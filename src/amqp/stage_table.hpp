#pragma once
// A table of moves keyed by stage and event, for the session's state
// machines (lifecycle.hpp, channel_stages.hpp). Its rows are a constexpr
// list that a test can walk, with an index made of them at compile time. A
// move whose event is known where it is fired compiles to a comparison with
// each stage that holds it, as a stage moved on every frame wants.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

namespace amqp {

template <typename S, typename E>
struct Move {
  S from;
  E event;
  S to;
};

// `stages` and `events` count the enumerators of S and E.
template <typename S, typename E, size_t stages, size_t events>
class MoveTable {
 public:
  using Stage = S;
  using Event = E;
  using Row = Move<S, E>;

  // A pair held twice fails the build.
  constexpr explicit MoveTable(std::span<const Row> rows) : rows_(rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      uint8_t& cell = rowAt_.at(at(rows[i].from)).at(at(rows[i].event));
      if (cell != 0 || i >= 255) std::abort();  // not a constant: a compile error
      cell = static_cast<uint8_t>(i + 1);
    }
  }

  constexpr std::span<const Row> rows() const { return rows_; }
  // The row for `event` in `from`; null where the table refuses it.
  constexpr const Row* find(S from, E event) const {
    const uint8_t cell = rowAt_[at(from)][at(event)];
    return cell == 0 ? nullptr : &rows_[cell - 1];
  }
  // Read from the index alone: no pointer compared, which UBSan's checks
  // would keep from being a constant.
  constexpr bool holds(S from, E event) const { return rowAt_[at(from)][at(event)] != 0; }

 private:
  template <typename T>
  static constexpr size_t at(T value) {
    return static_cast<size_t>(value);
  }

  std::span<const Row> rows_;
  // For each stage and event, 0 where refused, else the row's number + 1.
  std::array<std::array<uint8_t, events>, stages> rowAt_{};
};

// A stage that moves only through `table`.
template <const auto& table>
class Staged {
 public:
  using Table = std::remove_cvref_t<decltype(table)>;
  using Stage = typename Table::Stage;
  using Event = typename Table::Event;

  constexpr explicit Staged(Stage start) : stage_(start) {}
  constexpr Stage stage() const { return stage_; }

  // Moves where the table says; false, changing nothing, where it refuses
  // `event` here.
  template <Event event>
  [[nodiscard]] constexpr bool move() {
    constexpr auto held = rowsFor<event>();
    return [this, &held]<size_t... i>(std::index_sequence<i...>) {
      return ((stage_ == held[i].from && (held[i].to == held[i].from || (stage_ = held[i].to, true))) ||
              ...);
    }(std::make_index_sequence<held.size()>());
  }
  // For an event fired only from stages that hold it, as a static check
  // where it is fired shows: a refusal would be a fault of the table, and
  // stops the program at once.
  template <Event event>
  constexpr void take() {
    if (!move<event>()) std::abort();
  }

 private:
  template <Event event>
  static constexpr auto rowsFor() {
    constexpr size_t count = [] {
      size_t n = 0;
      for (const auto& row : table.rows()) n += row.event == event;
      return n;
    }();
    std::array<typename Table::Row, count> held{};
    size_t n = 0;
    for (const auto& row : table.rows()) {
      if (row.event == event) held.at(n++) = row;
    }
    return held;
  }

  Stage stage_;
};

}  // namespace amqp
