// The language standard every public header needs: C++20 or later.
#pragma once

#if defined(_MSVC_LANG)
#define ZEL_CPLUSPLUS _MSVC_LANG
#else
#define ZEL_CPLUSPLUS __cplusplus
#endif

#if ZEL_CPLUSPLUS < 202002L
#error "the vq headers need C++20 or later (-std=c++20, /std:c++20)"
#endif
