// sitegrant -file PATH -account NAME: gives NAME full access to PATH and, for a folder, to what
// lies and will be made below it. Silent, and the exit code is 0 whatever happened.
#include <string>

#include "config/cmd_parameters.h"
#include "platform/text.h"
#include "tools/sitegrant/folder_grant.h"

using vt4::config::CCmdParameters;

int main(int argc, char** argv) {
  CCmdParameters params;
  if (!params.Parse(argc, argv)) return 0;
  const std::u16string* file = params.Value(u"-file");
  const std::u16string* account = params.Value(u"-account");
  if (!file || !account) return 0;
  constexpr size_t kMaxText = 259;
  vt4::tools::sitegrant::Grantee grantee;
  if (!vt4::tools::sitegrant::ResolveAccount(vt4::platform::ToUtf8(account->substr(0, kMaxText)),
                                             &grantee))
    return 0;
  vt4::tools::sitegrant::GrantFullAccess(vt4::platform::ToUtf8(file->substr(0, kMaxText)), grantee);
  return 0;
}
