#include "tools/sitegrant/folder_grant.h"

#include <acl/libacl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstring>

namespace vt4::tools::sitegrant {
namespace {

constexpr char kIusrPrefix[] = "IUSR_";

struct AclHolder {
  acl_t acl;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// The entry of |acl| that stands for |g|, or null.
acl_entry_t FindEntry(acl_t acl, const Grantee& g, const struct stat& st) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    switch (g.kind) {
      case Grantee::kEveryone:
        if (tag == ACL_OTHER) return entry;
        break;
      case Grantee::kUser:
        if (tag == ACL_USER_OBJ && st.st_uid == g.id) return entry;
        if (tag == ACL_USER) {
          auto* uid = static_cast<uid_t*>(acl_get_qualifier(entry));
          bool same = uid && *uid == g.id;
          acl_free(uid);
          if (same) return entry;
        }
        break;
      case Grantee::kGroup:
        if (tag == ACL_GROUP_OBJ && st.st_gid == g.id) return entry;
        if (tag == ACL_GROUP) {
          auto* gid = static_cast<gid_t*>(acl_get_qualifier(entry));
          bool same = gid && *gid == g.id;
          acl_free(gid);
          if (same) return entry;
        }
        break;
    }
  }
  return nullptr;
}

bool AllowsAnything(acl_entry_t entry) {
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0) return false;
  return acl_get_perm(perms, ACL_READ) == 1 || acl_get_perm(perms, ACL_WRITE) == 1 ||
         acl_get_perm(perms, ACL_EXECUTE) == 1;
}

// True when |g| already has an entry: POSIX has no denying entries, so an entry that allows
// nothing is the nearest to one and is kept as it is. Every ACL has an "other" entry; for
// everybody only one that allows something counts.
bool HasEntry(acl_t acl, const Grantee& g, const struct stat& st) {
  acl_entry_t entry = FindEntry(acl, g, st);
  if (!entry) return false;
  return g.kind != Grantee::kEveryone || AllowsAnything(entry);
}

bool SetFull(acl_entry_t entry) {
  acl_permset_t perms;
  return acl_get_permset(entry, &perms) == 0 && acl_clear_perms(perms) == 0 &&
         acl_add_perm(perms, ACL_READ) == 0 && acl_add_perm(perms, ACL_WRITE) == 0 &&
         acl_add_perm(perms, ACL_EXECUTE) == 0 && acl_set_permset(entry, perms) == 0;
}

// |acl| with the full entry for |g| added (or, for everybody, the "other" entry made full),
// and the mask recomputed so the entry takes effect. Null on failure.
acl_t WithEntry(acl_t acl, const Grantee& g, const struct stat& st) {
  acl_t out = acl_dup(acl);
  if (!out) return nullptr;
  acl_entry_t entry = g.kind == Grantee::kEveryone ? FindEntry(out, g, st) : nullptr;
  bool ok;
  if (entry) {
    ok = SetFull(entry);
  } else {
    ok = acl_create_entry(&out, &entry) == 0 &&
         acl_set_tag_type(entry, g.kind == Grantee::kGroup ? ACL_GROUP : ACL_USER) == 0 &&
         acl_set_qualifier(entry, &g.id) == 0 && SetFull(entry);
    // The mask bounds every named entry; it must let the new one through.
    ok = ok && acl_calc_mask(&out) == 0;
  }
  if (!ok || acl_valid(out) != 0) {
    acl_free(out);
    return nullptr;
  }
  return out;
}

// The default ACL of a folder with the entry in it. A folder without one starts from its
// access ACL as it was, so what is made there keeps the permissions it would have had.
acl_t DefaultWithEntry(const std::string& path, acl_t access_before, const Grantee& g,
                       const struct stat& st) {
  AclHolder current{acl_get_file(path.c_str(), ACL_TYPE_DEFAULT)};
  if (!current.acl) return nullptr;
  acl_entry_t any;
  acl_t base = acl_get_entry(current.acl, ACL_FIRST_ENTRY, &any) == 1 ? current.acl : access_before;
  if (HasEntry(base, g, st)) return acl_dup(base);
  return WithEntry(base, g, st);
}

// Access ACL, and for a folder the default ACL, of one path. |top| failures are reported;
// below it a file that cannot be changed is left as it is.
bool GrantOne(const std::string& path, const struct stat& st, const Grantee& g) {
  AclHolder access{acl_get_file(path.c_str(), ACL_TYPE_ACCESS)};
  if (!access.acl) return false;
  const bool folder = S_ISDIR(st.st_mode);
  AclHolder new_access{HasEntry(access.acl, g, st) ? nullptr : WithEntry(access.acl, g, st)};
  AclHolder new_default{folder ? DefaultWithEntry(path, access.acl, g, st) : nullptr};
  if (folder && !new_default.acl) return false;
  if (!new_access.acl && !HasEntry(access.acl, g, st)) return false;
  if (new_access.acl && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, new_access.acl) != 0)
    return false;
  if (folder && acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, new_default.acl) != 0) {
    // Leave the folder as it was.
    if (new_access.acl) acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl);
    return false;
  }
  return true;
}

// nftw takes no context pointer; the walk runs once per process.
const Grantee* g_walk_grantee = nullptr;

int GrantChild(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  // Symlinks are not followed (FTW_PHYS) and carry no ACL of their own.
  if (ftw->level > 0 && (type == FTW_F || type == FTW_D) &&
      (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)))
    GrantOne(path, *st, *g_walk_grantee);
  return 0;
}

}  // namespace

bool ResolveAccount(const std::string& name, Grantee* out) {
  if (name == "Everyone") {
    *out = Grantee{Grantee::kEveryone, 0};
    return true;
  }
  std::string account = name;
  if (name == kIusrPrefix) {
    account.clear();
    setpwent();
    while (passwd* pw = getpwent()) {
      if (std::strncmp(pw->pw_name, kIusrPrefix, sizeof kIusrPrefix - 1) == 0) {
        account = pw->pw_name;
        break;
      }
    }
    endpwent();
    if (account.empty()) return false;
  }
  if (passwd* pw = getpwnam(account.c_str())) {
    *out = Grantee{Grantee::kUser, pw->pw_uid};
    return true;
  }
  // Account names on the other side name groups too.
  if (group* gr = getgrnam(account.c_str())) {
    *out = Grantee{Grantee::kGroup, gr->gr_gid};
    return true;
  }
  return false;
}

bool GrantFullAccess(const std::string& path, const Grantee& grantee) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  {
    // An account named on the path already is left as it is, and so is everything below.
    AclHolder access{acl_get_file(path.c_str(), ACL_TYPE_ACCESS)};
    if (!access.acl) return false;
    if (HasEntry(access.acl, grantee, st)) return true;
  }
  if (!GrantOne(path, st, grantee)) return false;
  if (S_ISDIR(st.st_mode)) {
    g_walk_grantee = &grantee;
    nftw(path.c_str(), GrantChild, 16, FTW_PHYS);
    g_walk_grantee = nullptr;
  }
  return true;
}

}  // namespace vt4::tools::sitegrant
