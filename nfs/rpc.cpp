/*
 * Decodes call records and builds the replies to them. dispatch() runs its checks in a fixed order
 * and answers with an error at the first that fails. A call that passes them gets a success header
 * before the program runs, so results can be appended straight behind it; any other outcome cuts
 * the reply back to the status word. Sealing comes last, because the record mark holds the final
 * length.
 */
#include "nfs/rpc.h"

#include <cstring>

#include "nfs/record.h"

namespace tundro::nfs {

namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
constexpr std::size_t kMaxAuthBody = 400;
constexpr std::size_t kMaxMachineName = 255;
constexpr std::size_t kMaxGids = 16;

// Leaves room for the record mark, which seal() fills in, so the xid sits at offset 4. The writer
// appends to reply.head, so the reply must outlive it.
XdrWriter start(Reply& reply, std::uint32_t xid) {
    reply.head.reserve(128);
    reply.head.resize(kReplyMarkSize);
    XdrWriter w(reply.head);
    w.u32(xid);
    w.u32(kReply);
    return w;
}

void null_verifier(XdrWriter& w) {
    w.u32(static_cast<std::uint32_t>(AuthFlavor::none));
    w.u32(0);
}

}  // namespace

std::expected<CallHeader, HeaderFault> decode_call(std::span<const std::byte> record) {
    XdrReader r(record);
    CallHeader h;
    h.xid = r.u32();
    const auto type = r.u32();
    // Tested before the type, so that a record too short to hold both words counts as unreadable
    // and not as some other message type.
    if (!r.ok()) return std::unexpected(HeaderFault::unreadable);
    if (type != kCall) return std::unexpected(HeaderFault::not_call);
    h.rpcvers = r.u32();
    h.prog = r.u32();
    h.vers = r.u32();
    h.proc = r.u32();
    h.cred_flavor = r.u32();
    h.cred_body = r.opaque(kMaxAuthBody);
    h.verf_flavor = r.u32();
    h.verf_body = r.opaque(kMaxAuthBody);
    if (!r.ok()) return std::unexpected(HeaderFault::unreadable);
    h.args = r.rest();
    return h;
}

std::optional<AuthSys> decode_auth_sys(std::span<const std::byte> body) {
    XdrReader r(body);
    AuthSys a;
    a.stamp = r.u32();
    a.machine = r.string(kMaxMachineName);
    a.uid = r.u32();
    a.gid = r.u32();
    const auto gids = r.u32();
    // Bounded before the loop, which runs once per gid: a count of 17 is refused at once. The gids
    // are stepped over and not kept.
    if (gids > kMaxGids) return std::nullopt;
    for (std::uint32_t i = 0; i < gids; ++i)
        r.u32();
    if (!r.done()) return std::nullopt;
    return a;
}

// The credential is judged first, so a call with both parts wrong gets badcred. An AUTH_SYS call
// still needs a verifier of flavor none.
AuthStat check_auth(const CallHeader& call) {
    switch (call.cred_flavor) {
        case static_cast<std::uint32_t>(AuthFlavor::none):
            if (!call.cred_body.empty()) return AuthStat::badcred;
            break;
        case static_cast<std::uint32_t>(AuthFlavor::sys):
            if (!decode_auth_sys(call.cred_body)) return AuthStat::badcred;
            break;
        default:
            return AuthStat::badcred;
    }
    if (call.verf_flavor != static_cast<std::uint32_t>(AuthFlavor::none)) {
        return AuthStat::badverf;
    }
    return AuthStat::ok;
}

// The mark counts what follows it: a bare success header is 28 bytes with the mark, so the length
// is 24. Anything appended later would make it wrong.
void Reply::seal() {
    const auto mark = __builtin_bswap32(last_fragment_header(wire_size() - kReplyMarkSize));
    std::memcpy(head.data(), &mark, kReplyMarkSize);
}

std::size_t begin_success(Reply& reply, std::uint32_t xid) {
    auto w = start(reply, xid);
    w.u32(kMsgAccepted);
    null_verifier(w);
    // The status word lies at byte 24 of head: mark, xid, message type and reply status take 4
    // bytes each, the empty verifier 8.
    const auto at = w.size();
    w.u32(static_cast<std::uint32_t>(AcceptStat::success));
    return at;
}

void replace_with_error(Reply& reply, std::size_t stat_at, AcceptStat stat) {
    // wire_size() counts the payload, so one left here would go out behind the error.
    reply.payload.reset();
    reply.payload_size = 0;
    XdrWriter w(reply.head);
    w.truncate(stat_at);
    w.u32(static_cast<std::uint32_t>(stat));
}

Reply accepted_error(std::uint32_t xid, AcceptStat stat) {
    Reply reply;
    replace_with_error(reply, begin_success(reply, xid), stat);
    reply.seal();
    return reply;
}

Reply prog_mismatch(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
    Reply reply;
    replace_with_error(reply, begin_success(reply, xid), AcceptStat::prog_mismatch);
    XdrWriter w(reply.head);
    w.u32(low);
    w.u32(high);
    reply.seal();
    return reply;
}

Reply rpc_mismatch(std::uint32_t xid) {
    Reply reply;
    auto w = start(reply, xid);
    w.u32(kMsgDenied);
    w.u32(kRpcMismatch);
    // The lowest and highest RPC version supported, both 2.
    w.u32(2);
    w.u32(2);
    reply.seal();
    return reply;
}

Reply auth_error(std::uint32_t xid, AuthStat stat) {
    Reply reply;
    auto w = start(reply, xid);
    w.u32(kMsgDenied);
    w.u32(kAuthError);
    w.u32(static_cast<std::uint32_t>(stat));
    reply.seal();
    return reply;
}

Reply dispatch(std::span<Program* const> programs, const Call& call) {
    const auto& h = call.header;
    if (h.rpcvers != 2) return rpc_mismatch(h.xid);
    if (const auto auth = check_auth(h); auth != AuthStat::ok) return auth_error(h.xid, auth);
    Program* program = nullptr;
    for (auto* p : programs) {
        if (p->number() == h.prog) program = p;
    }
    if (program == nullptr) return accepted_error(h.xid, AcceptStat::prog_unavail);
    if (h.vers < program->min_version() || h.vers > program->max_version()) {
        return prog_mismatch(h.xid, program->min_version(), program->max_version());
    }
    Reply reply;
    // The offset is kept so that the outcomes below can overwrite the status; success leaves the
    // header as it is.
    const auto stat_at = begin_success(reply, h.xid);
    XdrReader args(h.args);
    switch (program->call(call, args, reply)) {
        case Outcome::success:
            break;
        case Outcome::proc_unavail:
            replace_with_error(reply, stat_at, AcceptStat::proc_unavail);
            break;
        case Outcome::garbage_args:
            replace_with_error(reply, stat_at, AcceptStat::garbage_args);
            break;
        case Outcome::system_err:
            replace_with_error(reply, stat_at, AcceptStat::system_err);
            break;
    }
    reply.seal();
    return reply;
}

}  // namespace tundro::nfs
