// Any text given to the link parser: it must answer (never crash or hang), and a link it finds
// must carry a valid token and an address that reads back as the same link.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "engine/reviewlink/address.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tundro;
    static const auto hosts = reviewlink::LinkHosts::of("io.orvel.tundro", "share.orvel.io");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = reviewlink::parse_link(text, hosts);
    if (const auto* link = std::get_if<PastedLink>(&parsed)) {
        check(reviewlink::is_token(link->token));
        check(link->id().size() == 16);
        const auto again = reviewlink::parse_link(link->url, hosts);
        const auto* same = std::get_if<PastedLink>(&again);
        check(same != nullptr && *same == *link);
    } else {
        check(!message(std::get<NotALink>(parsed)).empty());
    }
    return 0;
}
