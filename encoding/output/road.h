// The road an output takes to its path: the one choice between a new file (made, or put in
// the old output's place) and the old output itself written over, and the steps every road
// has.
#ifndef ENCODING_OUTPUT_ROAD_H
#define ENCODING_OUTPUT_ROAD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "encoding/output/failure.h"
#include "encoding/output/target.h"

enum class outputroad {
  kCreate,    // nothing stands at the final target: a new file takes its name (replace.h)
  kReplace,   // an old regular output, replaced by a new file that takes its identity
              // (replace.h)
  kInPlace,   // an old regular output that a new file cannot stand in for: its text written
              // over, from a whole copy (inplace.h)
  kStraight,  // a device or a FIFO, written through its descriptor (straight.h)
};

// Which road the output resolved in `t` takes: an old regular output on a mount point of
// its own, in an append-only folder, behind a link whose final target has no name
// (t.nameless), or whose identity a new file could not take (identity.h) is written in
// place; so is one whose replacing road was `refused` (replacingroad::refused).
// Returns: the road. Reads the old output's attributes, changes nothing.
outputroad chooseroad(const outputtarget& t, bool refused = false);

// The steps every road has, each once and in this order: open, write (any number of
// times), commit; abandon at any point. A road is not copied: it holds descriptors.
//
//   outputresult open(outputtarget& t, bool (*ready)(), std::uint64_t expected);
//     Opens the road for `t`, which it keeps (with `ready`, the caller's last check before
//     anything irreversible) for every later step; `t` outlives the road. `expected`: the
//     bytes the text is expected to take, 0 when unknown.
//     Returns: kOk, or kCantOpen with nothing of the road left.
//   outputresult write(const char* data, std::size_t n);
//     Appends `n` bytes of the text. Returns: kOk, kCantWrite or kHeld.
//   outputresult commit();
//     Makes the text the output's. Returns: kOk; kCantSync (the output holds the whole
//     text, but a sync after failed); kCantWrite or kHeld, nothing committed.
//   void abandon();
//     Removes what the road made and has not committed and closes its descriptors; safe to
//     repeat, and the destructor's.
//   const outputfailure& failure() const;
//     Why the last failed step failed, and the file an abandon could not remove; the road's
//     own, valid while it lives (copy it to keep it).
//
// isroad<Road>::value says whether Road has these steps, with these types; each road's
// header asserts it.
template <typename Road, typename = void>
struct isroad : std::false_type {};

// True where every step is there, with its type, and Road is not copied.
template <typename Road>
struct isroad<
    Road,
    std::enable_if_t<
        std::is_same_v<decltype(std::declval<Road&>().open(std::declval<outputtarget&>(),
                                                           std::declval<bool (*)()>(),
                                                           std::declval<std::uint64_t>())),
                       outputresult> &&
        std::is_same_v<decltype(std::declval<Road&>().write(std::declval<const char*>(),
                                                            std::declval<std::size_t>())),
                       outputresult> &&
        std::is_same_v<decltype(std::declval<Road&>().commit()), outputresult> &&
        std::is_same_v<decltype(std::declval<Road&>().abandon()), void> &&
        std::is_same_v<decltype(std::declval<const Road&>().failure()), const outputfailure&> &&
        std::is_default_constructible_v<Road> && !std::is_copy_constructible_v<Road> &&
        !std::is_copy_assignable_v<Road>>> : std::true_type {};

#endif
