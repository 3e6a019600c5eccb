// The "view" event as the emitter sends it: the View, with each transfer's file list written
// as what changed since the previous event. A running job's View lists up to 200 files, most of
// them unchanged from one event to the next, and the page parsed all of them four times a second.
// Command answers still carry the whole View; only the event stream is written this way.
//
// The event is the View with two differences:
//   - "event_seq": the event's number, 1, 2, 3... for one emitter;
//   - a transfer's "files", when its list has the previous event's length, is an object
//     {"changed": [[index, file], ...]}: the previous event's list of that transfer with those
//     entries replaced (none: the list is unchanged). Otherwise it is the whole list.
// Whole lists are sent up to kWholeFiles entries an event (some 500 kB; at least one list), the
// lists that waited longest first; a list over that waits for a later event, meanwhile sent as
// unchanged if the page has one of the transfer's lists, else as {"later": true}: the page keeps
// the list it holds (that of the View it asked for), or none. The first event at 500 jobs of 200
// files would otherwise be some 10 MB, which the page parses in one go. A page that missed the
// previous event (it started or reloaded since) asks for the whole View.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tundro::view {

class ViewEvents {
  public:
    static constexpr std::size_t kWholeFiles = 5'000;

    // The event for `view`; remembers its file lists for the next one.
    nlohmann::ordered_json next(nlohmann::ordered_json view);

  private:
    std::uint64_t seq_ = 0;
    std::map<std::string, nlohmann::ordered_json, std::less<>> files_;  // transfer id → its list
    std::map<std::string, std::uint64_t, std::less<>> waiting_;  // transfer id → first event held
};

}  // namespace tundro::view
