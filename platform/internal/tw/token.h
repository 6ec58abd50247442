// The kernel object behind a token handle. Layer-internal.
//
// Tokens come from OpenProcessToken, DuplicateTokenEx and WTSQueryUserToken
// (the processes area); every other token call (privileges, queries) looks
// the handle up as this type.
#pragma once

#include <sys/types.h>

#include <string>

#include <winbase.h>
#include "object.h"

namespace tw {

class TokenObject : public Object {
public:
    uid_t uid = 0;  // the host account the token speaks for (0: the System account)
    gid_t gid = 0;
    std::string user;   // account name
    std::string home;   // its home folder on the host
    std::string shell;
    DWORD session = 0;  // Windows session id
    int type = 1;       // TokenPrimary 1, TokenImpersonation 2
    DWORD access = 0;   // rights granted to this handle
};

}  // namespace tw
