// ONC RPC version 2 messages (RFC 5531): call headers, AUTH_NONE and AUTH_SYS credentials,
// reply headers for every accepted and denied outcome, and the interface of a program that a
// server dispatches calls to by program, version and procedure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nfs/error.h"
#include "nfs/xdr.h"

namespace tundro::nfs {

enum class AuthFlavor : std::uint32_t { none = 0, sys = 1 };

enum class AcceptStat : std::uint32_t {
    success = 0,
    prog_unavail = 1,
    prog_mismatch = 2,
    proc_unavail = 3,
    garbage_args = 4,
    system_err = 5,
};

enum class AuthStat : std::uint32_t {
    ok = 0,
    badcred = 1,
    rejectedcred = 2,
    badverf = 3,
    rejectedverf = 4,
    tooweak = 5,
};

struct AuthSys {
    std::uint32_t stamp = 0;
    std::string_view machine;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

struct CallHeader {
    std::uint32_t xid = 0;
    std::uint32_t rpcvers = 0;
    std::uint32_t prog = 0;
    std::uint32_t vers = 0;
    std::uint32_t proc = 0;
    std::uint32_t cred_flavor = 0;
    std::span<const std::byte> cred_body;
    std::uint32_t verf_flavor = 0;
    std::span<const std::byte> verf_body;
    // The procedure's arguments: what follows the header in the record.
    std::span<const std::byte> args;
};

// Why a record could not be read as a call at all.
enum class HeaderFault {
    unreadable,  // shorter than a call header or malformed credentials: no reply is possible
    not_call,    // a reply or other message type: ignored
};

// Decodes the call header of a record; the spans point into the record.
std::expected<CallHeader, HeaderFault> decode_call(std::span<const std::byte> record);

// Checks the credential and verifier: AUTH_NONE and well-formed AUTH_SYS pass.
AuthStat check_auth(const CallHeader& call);

// Decodes an AUTH_SYS credential body; none when it is malformed.
std::optional<AuthSys> decode_auth_sys(std::span<const std::byte> body);

// One reply record. head starts with 4 bytes kept for the record mark; payload, when present,
// follows head on the wire (the bytes of a READ, padded), so file data is never copied twice.
struct Reply {
    std::vector<std::byte> head;
    std::unique_ptr<std::byte[]> payload;
    std::size_t payload_size = 0;

    std::size_t wire_size() const { return head.size() + payload_size; }
    // Fills in the record mark once the reply is complete.
    void seal();
};

constexpr std::size_t kReplyMarkSize = 4;

// Starts a reply accepted with SUCCESS: the procedure's results follow. Returns the offset of
// the accept_stat word so that a failing procedure can replace it.
std::size_t begin_success(Reply& reply, std::uint32_t xid);
// Turns a reply begun by begin_success into an accepted error, dropping partial results.
void replace_with_error(Reply& reply, std::size_t stat_at, AcceptStat stat);

Reply accepted_error(std::uint32_t xid, AcceptStat stat);
Reply prog_mismatch(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
Reply rpc_mismatch(std::uint32_t xid);
Reply auth_error(std::uint32_t xid, AuthStat stat);

// Who sent a call: the peer's address and port, as the duplicate-request cache keys it.
struct Peer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Peer&) const = default;
};

struct Call {
    CallHeader header;
    Peer peer;
};

enum class Outcome { success, proc_unavail, garbage_args, system_err };

// Where a call runs. Data calls (reads, writes) may wait long on the file system and run apart
// from the rest, so a slow read never holds up a GETATTR; meta calls (changes) run on workers of
// their own; quick calls only read metadata and share the meta workers. A quick or data call
// that arrives alone is answered by the thread that read it (see connection.h).
enum class Lane { quick, meta, data };

// One RPC program served on the connection.
class Program {
  public:
    virtual ~Program() = default;
    virtual std::uint32_t number() const = 0;
    virtual std::uint32_t min_version() const = 0;
    virtual std::uint32_t max_version() const = 0;
    virtual Lane lane(const CallHeader&) const { return Lane::meta; }
    // Calls whose repetition would not give the first answer (creates, removes, renames...):
    // the server answers a retransmission of one from its duplicate-request cache.
    virtual bool non_idempotent(const CallHeader&) const { return false; }
    // Decodes call.header.args, runs the procedure and writes its results after the accepted
    // header already in reply. On anything but success the server replaces the results.
    virtual Outcome call(const Call& call, XdrReader& args, Reply& reply) = 0;
};

// Runs one decoded call through the programs: RPC version, auth, program and version checks,
// then the program's procedure; the reply is sealed and ready to send.
Reply dispatch(std::span<Program* const> programs, const Call& call);

}  // namespace tundro::nfs
