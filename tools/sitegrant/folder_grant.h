// Full access for one account on a file or folder, in POSIX ACLs: the account's entry gets read,
// write and execute; on a folder it goes into the default ACL too, so what is made there later
// inherits it, and the existing files and folders below get it as they would inherit it.
#pragma once
#include <string>
#include <sys/types.h>

namespace vt4::tools::sitegrant {

// Whom an entry names: a user, a group, or everybody (the ACL's "other" entry).
struct Grantee {
  enum Kind { kUser, kGroup, kEveryone } kind = kUser;
  id_t id = 0;
};

// "Everyone" (exactly), "IUSR_" (exactly: the first local account whose name begins with
// IUSR_), or a user or group name. False when the name resolves to nothing.
bool ResolveAccount(const std::string& name, Grantee* out);

// Adds the entry to |path| unless the grantee already has one there (an entry of its own, the
// owner's or the owning group's; for everybody, an "other" entry that allows anything). False,
// with |path| unchanged, when the ACL cannot be read or written.
bool GrantFullAccess(const std::string& path, const Grantee& grantee);

}  // namespace vt4::tools::sitegrant
