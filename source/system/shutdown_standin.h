// The stand-in process token and shutdown request behind the backends' shutdown entries.
#pragma once

#include "zel/system/shutdown.h"

namespace zel::system::detail::standin_shutdown {

// The entries of shutdown.h over the stand-in's own tokens; arguments are checked by the caller
// where the entry's comment says so (null out pointers, null names).
bool OpenToken(std::uint32_t access, TokenHandle* token);
// False without touching last error when the token is not one of the stand-in's.
bool CloseToken(TokenHandle token);
bool LookupPrivilege(const char16_t* name, Luid* luid);
bool AdjustPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState);
bool Exit(std::uint32_t flags, std::uint32_t reason);

// Defined by the backend: called by every standin:: function (the Win32 backend then uses the
// stand-in from there on).
void OnStandInUsed() noexcept;

} // namespace zel::system::detail::standin_shutdown
