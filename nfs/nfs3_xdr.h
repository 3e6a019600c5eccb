// XDR forms of the NFS version 3 structures (RFC 1813 section 2.6 and 3.3).
#pragma once

#include <optional>

#include "nfs/types.h"
#include "nfs/xdr.h"

namespace tundro::nfs {

constexpr std::size_t kMaxNameBytes = 255;
// Names longer than this are not even read as names: the call is garbage.
constexpr std::size_t kMaxNameWire = 4096;
constexpr std::size_t kMaxPathWire = 4096;

void put_fattr3(XdrWriter& w, const fattr3& a);
void put_post_op_attr(XdrWriter& w, const std::optional<fattr3>& a);
// wcc_data with no pre-operation attributes: clients then drop what they cached.
void put_wcc(XdrWriter& w, const std::optional<fattr3>& after);
void put_fh(XdrWriter& w, const nfs_fh3& fh);
void put_post_op_fh(XdrWriter& w, const std::optional<nfs_fh3>& fh);

// The opaque handle bytes of a call; empty with the reader failed when malformed.
std::span<const std::byte> get_fh(XdrReader& r);
sattr3 get_sattr3(XdrReader& r);
nfstime3 get_time(XdrReader& r);

}  // namespace tundro::nfs
