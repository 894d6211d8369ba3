// A budget of memory for a process's large work. Each piece of work asks for the bytes it
// is estimated to take and holds them from its admission until it ends; a new piece starts
// only while its estimate fits beside what is held and what the process holds at rest, and
// the pieces start in the order they asked. A piece waits only while other work holds
// memory, which that work gives back when it ends: when nothing is held and the next piece
// still does not fit, the process is asked to make room (on the budget's own thread, at most
// once in a few seconds), and a piece that does not fit even then is refused, or, when it
// must run, started alone. How much a piece takes is its caller's estimate; the budget only
// counts.
//
// The daemon builds one at start from ReadLimit (limit.h) with a floor of 32 MiB. The API's
// large work, the start-up reconcile, the feed refreshes and the confirmation watchdog's
// rollback wait for it, with the estimates of router/service/memory (per byte of the posted
// body and of the stored document).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::memory {

// Work whose estimate is past Budget::Capacity(): it would not fit even alone.
extern const base::Error kNeverFits;  // "work never fits in the memory the process may use"
// Work that does not fit beside what the process holds at rest, with nothing held that
// would free memory for it.
extern const base::Error kDoesNotFit;  // "work does not fit in the memory the process has free"

struct BudgetSettings {
  uint64_t limit = 0;  // the memory the process may use (ReadLimit)
  // What the process holds at rest at the least: its code, threads and the store's cache.
  // A piece of work may hold at most limit - floor.
  uint64_t floor = 0;
  // What shares the limit now: the process's resident set (ResidentBytes), or everything
  // charged against its limit (UsedBytes), its children included; null: the floor alone
  // stands for what it holds at rest.
  std::function<uint64_t()> resident;
  // Drops what the process keeps only to answer faster and gives the freed memory back to
  // the system; called when nothing is held and the next piece does not fit, before it is
  // refused. It runs on the budget's own thread, never on a caller's (an I/O thread would
  // stall every connection it serves), one call at a time, without the budget's lock. Null:
  // nothing to drop, and the budget starts no thread.
  std::function<void()> make_room;
  // Room is made at most once in this time, unless work that must run waits for it: what it
  // drops was most likely built again since by the very readers it was dropped for. The
  // piece that asks sooner waits for the time's end (or until it fits).
  std::chrono::milliseconds room_interval{std::chrono::seconds(5)};
  // How long work that goes first (Urgency::kFirst) waits for held work to end before it
  // starts beside it.
  std::chrono::milliseconds first_grace{std::chrono::seconds(2)};
  // Which limit `limit` is, for the refusals' figures (Describe of limit.h); may be empty.
  std::string limit_name = {};
};

// Whether a piece may be refused. Work that puts the host right (a rollback, the start-up
// reconcile) must run: it waits its turn like any other, and when it cannot fit even with
// nothing else held it runs all the same, alone. Work that goes first (the confirmation
// watchdog's rollback, which nobody may delay past its deadline) must run too, ahead of
// every piece that waits (behind others that go first), and it waits for held work only
// BudgetSettings::first_grace: then it starts beside it, whether it fits or not.
enum class Urgency : uint8_t { kMayRefuse, kMustRun, kFirst };

// Why a piece was refused, in figures.
struct Refusal {
  bool never_fits = false;      // past Capacity(): no room made could give it its bytes
  uint64_t need = 0;            // its estimate
  uint64_t free = 0;            // what the process could give work when it was refused
  uint64_t limit = 0;           // the memory the process may use
  std::string limit_name = {};  // BudgetSettings::limit_name
};

// Bytes in whole MiB for the figures that people read: a need rounds up and what is free
// rounds down, so that the figures never say that it fits.
[[nodiscard]] constexpr int64_t NeedMiB(uint64_t bytes) {
  return static_cast<int64_t>((bytes + (uint64_t{1} << 20) - 1) >> 20);
}
[[nodiscard]] constexpr int64_t FreeMiB(uint64_t bytes) {
  return static_cast<int64_t>(bytes >> 20);
}

// The refusal as an error that wraps kNeverFits or kDoesNotFit, with its figures in MiB and
// the limit's name when it has one: "work does not fit in the memory the process has free:
// it needs 195 MiB, 180 MiB of the 256 MiB the process may use (the limit of its memory
// cgroup, /sys/fs/cgroup/memory.max) are free".
[[nodiscard]] base::Error RefusalError(const Refusal& refusal);

// Thread-safe. What the process holds at rest is the larger of the floor, its resident set
// when it last held nothing for work, and its resident set less what work holds now: so
// the answers and documents it keeps count, and so does work that took more than its
// estimate.
class Budget {
 public:
  explicit Budget(BudgetSettings settings);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget();

  class Claim;

  // The most one piece of work may hold: limit - floor.
  [[nodiscard]] uint64_t Capacity() const;
  [[nodiscard]] uint64_t Limit() const { return settings_.limit; }

  // Asks for `bytes` behind the pieces that asked before (work that goes first: ahead of
  // them). The claim is settled (admitted or refused) at once when it can be, and the
  // caller looks at it on return; otherwise `settled` is called once when it is, on the
  // thread that settles it (the budget's own when room was made for it), without a lock
  // held, unless the claim is destroyed before. `settled` may also be called before Queue
  // returns. A piece that may be refused and asks for more than Capacity() is refused at
  // once.
  [[nodiscard]] std::unique_ptr<Claim> Queue(uint64_t bytes, std::function<void()> settled,
                                             Urgency urgency = Urgency::kMayRefuse);
  // Queue, then blocks until admitted, refused (RefusalError) or `ctx` ends (its error; the
  // claim then goes).
  [[nodiscard]] std::expected<std::unique_ptr<Claim>, base::Error> Acquire(
      const base::Context& ctx, uint64_t bytes, Urgency urgency = Urgency::kMayRefuse);
  // Admits `bytes` at once when they fit now beside what is held and what the process
  // holds at rest (ahead of the pieces that wait), or whatever the figures when the work
  // must run; else refuses them at once. Never waits and never makes room: for work
  // admitted already that learns once it has begun what more it needs (a change's host
  // programs, known once its plan is made), which would wait holding what it holds while
  // those ahead of it wait for that.
  [[nodiscard]] std::unique_ptr<Claim> AcquireNow(uint64_t bytes,
                                                  Urgency urgency = Urgency::kMayRefuse);
  // Settles the waiting pieces that can be settled now, in order. Waiters call it while
  // they wait: what the process holds at rest may have fallen without anything being
  // released, and work that goes first may have waited its grace. Never makes room on the
  // caller's thread.
  void Reconsider();
  // Admits `bytes` at once when no piece waits and they fit beside what is held and what
  // the process holds at rest; otherwise the refusal's figures, and nothing waits. Never
  // makes room: for work already admitted that finds it needs more than it asked for.
  [[nodiscard]] std::expected<std::unique_ptr<Claim>, Refusal> AdmitNow(uint64_t bytes);
  // Makes no more room and waits for a make_room that runs: what would wait for room from
  // now on is settled as if nothing could be dropped. For the owner's shutdown, before what
  // make_room reaches goes; the destructor does it too.
  void EndRoomMaking();

  // What admitted work holds now, in bytes.
  [[nodiscard]] uint64_t Held() const;

 private:
  enum class State : uint8_t { kWaiting, kAdmitted, kRefused };
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t bytes = 0;
    Urgency urgency = Urgency::kMayRefuse;
    std::function<void()> settled;
    State state = State::kWaiting;
    Refusal refusal;
    Clock::time_point queued_at;
  };
  using Calls = std::list<std::function<void()>>;
  // AcquireNow and AdmitNow: admitted at once, or refused at once with what it could have
  // had; `behind_waiters` refuses it while any piece waits.
  [[nodiscard]] std::unique_ptr<Claim> AdmitAtOnce(uint64_t bytes, Urgency urgency,
                                                   bool behind_waiters);
  // The figures of refusing `bytes` while the process holds `rest` at rest.
  [[nodiscard]] Refusal RefusalOf(uint64_t bytes, uint64_t rest) const;
  // With mu_ held: what the process holds at rest now (see the class comment).
  [[nodiscard]] uint64_t RestLocked();
  // With mu_ held: settles the head of the queue while it can be, adding the callbacks to
  // run once mu_ is released to `calls`. True when the head waits for room to be made: it
  // does not fit, nothing is held that would free memory for it, room can be made and
  // `room_made` is false.
  [[nodiscard]] bool SettleLocked(bool room_made, Calls& calls);
  // Settles what can be settled; asks the room thread for room when the head waits for it.
  void Settle();
  // The room thread: makes room when asked, while the head still waits for it and the
  // interval allows, then settles with the room made.
  void MakeRoomWhenAsked();
  void Leave(const std::shared_ptr<Entry>& entry);

  const BudgetSettings settings_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Entry>> waiting_;      // guarded by mu_, in order
  uint64_t held_ = 0;                              // guarded by mu_
  uint64_t idle_resident_ = 0;                     // guarded by mu_: when held_ was last 0
  bool room_wanted_ = false;                       // guarded by mu_
  bool room_ended_ = false;                        // guarded by mu_
  std::optional<Clock::time_point> room_made_at_;  // guarded by mu_: the last make_room's end
  struct RoomThread;  // its wake-up (with mu_) and, while make_room is set, its thread
  std::unique_ptr<RoomThread> room_;
};

// One piece of work's place: waiting in the budget's queue, then holding its bytes or
// refused. Going (destruction) leaves the queue, or gives the bytes back and admits who
// waits next. The budget must outlive it.
class Budget::Claim {
 public:
  Claim(Budget& budget, std::shared_ptr<Entry> entry) : budget_(budget), entry_(std::move(entry)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  // Admitted: the bytes are held.
  [[nodiscard]] bool Granted() const;
  // Refused: it never starts; Why() says why.
  [[nodiscard]] bool Refused() const;
  // The refusal's figures; meaningful once Refused().
  [[nodiscard]] Refusal Why() const;
  [[nodiscard]] uint64_t Bytes() const { return entry_->bytes; }

 private:
  Budget& budget_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace corvane::memory
