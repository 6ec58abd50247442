// What tells the two handlers apart. The folder is built twice: with
// OVERLAY_VARIANT_UNCHECK as crossbadge (everything not yet synchronised) and
// with OVERLAY_VARIANT_CHECK as tickbadge (what is synchronised).
#pragma once

#include <windows.h>

#if defined(OVERLAY_VARIANT_UNCHECK) == defined(OVERLAY_VARIANT_CHECK)
#error "define exactly one of OVERLAY_VARIANT_UNCHECK and OVERLAY_VARIANT_CHECK"
#endif

namespace overlay {

#ifdef OVERLAY_VARIANT_UNCHECK
constexpr bool kCheckVariant = false;
// {C4EFC308-0DDE-42A8-A55D-4F262666B221}
constexpr GUID kClsid = {0xC4EFC308, 0x0DDE, 0x42A8, {0xA5, 0x5D, 0x4F, 0x26, 0x26, 0x66, 0xB2, 0x21}};
// {711C5B7D-1115-4C8A-A266-B5246A02200A}
constexpr GUID kAppId = {0x711C5B7D, 0x1115, 0x4C8A, {0xA2, 0x66, 0xB5, 0x24, 0x6A, 0x02, 0x20, 0x0A}};
// {7BBADB05-1B9E-4F68-A1C9-E21BB542C979}
constexpr GUID kTypeLib = {0x7BBADB05, 0x1B9E, 0x4F68, {0xA1, 0xC9, 0xE2, 0x1B, 0xB5, 0x42, 0xC9, 0x79}};
// {94E92B4E-1868-4E14-9E19-EAAB9105AAD0}
constexpr GUID kInterface = {0x94E92B4E, 0x1868, 0x4E14, {0x9E, 0x19, 0xEA, 0xAB, 0x91, 0x05, 0xAA, 0xD0}};
constexpr LPCWSTR kAppIdName = TEXT("TWZaveduVorevaOverlayIconUnsync");
constexpr LPCWSTR kModuleKey = TEXT("crossbadge.DLL");
constexpr LPCWSTR kProgId = TEXT("ZaveduVoreva.OverlayIconState1.1");
constexpr LPCWSTR kIndependentProgId = TEXT("ZaveduVoreva.OverlayIconState1");
constexpr LPCWSTR kClassName = TEXT("ZaveduVorevaOverlayIconState1 Class");
constexpr LPCWSTR kOverlayName = TEXT("01ZaveduVorevaOverlayIcon");
#else
constexpr bool kCheckVariant = true;
// {89E9BB29-F36A-4880-AF5E-97CD4C55A464}
constexpr GUID kClsid = {0x89E9BB29, 0xF36A, 0x4880, {0xAF, 0x5E, 0x97, 0xCD, 0x4C, 0x55, 0xA4, 0x64}};
// {EAFA6458-88B7-4454-8F61-F6352FB05C3A}
constexpr GUID kAppId = {0xEAFA6458, 0x88B7, 0x4454, {0x8F, 0x61, 0xF6, 0x35, 0x2F, 0xB0, 0x5C, 0x3A}};
// {94C575F8-4B53-4F98-96F6-0080298BFF22}
constexpr GUID kTypeLib = {0x94C575F8, 0x4B53, 0x4F98, {0x96, 0xF6, 0x00, 0x80, 0x29, 0x8B, 0xFF, 0x22}};
// {BA52B0DD-4763-455D-B801-F4D341027C48}
constexpr GUID kInterface = {0xBA52B0DD, 0x4763, 0x455D, {0xB8, 0x01, 0xF4, 0xD3, 0x41, 0x02, 0x7C, 0x48}};
constexpr LPCWSTR kAppIdName = TEXT("TWZaveduVorevaOverlayIconSync");
constexpr LPCWSTR kModuleKey = TEXT("tickbadge.DLL");
constexpr LPCWSTR kProgId = TEXT("ZaveduVoreva.OverlayIconState2.1");
constexpr LPCWSTR kIndependentProgId = TEXT("ZaveduVoreva.OverlayIconState2");
constexpr LPCWSTR kClassName = TEXT("ZaveduVorevaOverlayIconState2 Class");
constexpr LPCWSTR kOverlayName = TEXT("02ZaveduVorevaOverlayIcon");
#endif

// The library's module handle, kept by its entry point.
extern HINSTANCE moduleInstance;
// Objects alive and locks taken on the class factory: the library stays
// loaded while either is not zero.
void ModuleAddRef();
void ModuleRelease();

}  // namespace overlay
