/*
 * Declares two ways to ask for a folder, by a GUID or by a small CSIDL number, and two forms of
 * answer, text or an item identifier list. SHGetKnownFolderPath and SHGetFolderPathW give the path
 * as text in one step. The list route takes three: SHGetSpecialFolderLocation makes the list,
 * SHGetPathFromIDListW turns it into text, and the list is then freed. The calls that look a
 * folder up report through an HRESULT, while the list conversion answers a BOOL, so their results
 * need different tests.
 */
#pragma once
// Known folders and CSIDL shell folders: Windows paths below drive C:, named as Windows names
// them; a user's folders lie in the profile of the token's user (the calling thread's user when
// no token is given). The folder is created below the machine root when it is asked for.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const GUID&;

// The first three fields are integers and the last eight are bytes in written order, so this value
// reads {F1B32785-6FBA-4FCF-9D55-7B8E7F157091} in text form: the first two bytes of the array make
// the fourth group. The values are the platform's own, so a changed digit names another folder or
// none.
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64 = {0x6D809377, 0x6AF0, 0x444B, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommon = {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86 = {0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}};
inline constexpr KNOWNFOLDERID FOLDERID_Windows = {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
inline constexpr KNOWNFOLDERID FOLDERID_System = {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
inline constexpr KNOWNFOLDERID FOLDERID_SystemX86 = {0xD65231B0, 0xB2F1, 0x4857, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}};
inline constexpr KNOWNFOLDERID FOLDERID_Profile = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
inline constexpr KNOWNFOLDERID FOLDERID_UserProfiles = {0x0762D272, 0xC50A, 0x4BB0, {0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80}};
inline constexpr KNOWNFOLDERID FOLDERID_Public = {0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}};
inline constexpr KNOWNFOLDERID FOLDERID_Desktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
inline constexpr KNOWNFOLDERID FOLDERID_PublicDesktop = {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};
inline constexpr KNOWNFOLDERID FOLDERID_Documents = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
inline constexpr KNOWNFOLDERID FOLDERID_Downloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
inline constexpr KNOWNFOLDERID FOLDERID_StartMenu = {0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}};
inline constexpr KNOWNFOLDERID FOLDERID_Programs = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
inline constexpr KNOWNFOLDERID FOLDERID_Startup = {0xB97D20BB, 0xF46A, 0x4C97, {0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54}};
inline constexpr KNOWNFOLDERID FOLDERID_CommonStartMenu = {0xA4115719, 0xD62E, 0x491D, {0xAA, 0x7C, 0xE7, 0x4B, 0x8B, 0xE3, 0xB0, 0x67}};
inline constexpr KNOWNFOLDERID FOLDERID_CommonPrograms = {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
inline constexpr KNOWNFOLDERID FOLDERID_UserPinned = {0x9E3995AB, 0x1F9C, 0x4F13, {0xB8, 0x27, 0x48, 0xB2, 0x4B, 0x6C, 0x71, 0x74}};
inline constexpr KNOWNFOLDERID FOLDERID_ApplicationShortcuts = {0xA3918781, 0xE5F2, 0x4890, {0xB3, 0xD9, 0xA7, 0xE5, 0x43, 0x32, 0x32, 0x8C}};

inline constexpr DWORD KF_FLAG_DEFAULT = 0x00000000;
// The same bit as CSIDL_FLAG_CREATE, but it goes into the flags argument of SHGetKnownFolderPath,
// whereas the CSIDL one is ORed into the folder number itself.
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;
// A bit of its own, so it combines with KF_FLAG_CREATE: 0x8000 | 0x4000 is 0xC000.
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;

// CSIDL values of the shell folders.
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PROGRAMS = 0x0002;
inline constexpr int CSIDL_PERSONAL = 0x0005;
// Equal to CSIDL_PERSONAL, so a switch can name only one of the two as a case label.
inline constexpr int CSIDL_MYDOCUMENTS = 0x0005;
inline constexpr int CSIDL_STARTUP = 0x0007;
inline constexpr int CSIDL_STARTMENU = 0x000B;
// The desktop as a folder on disk; on the platform CSIDL_DESKTOP, value 0, is the root of the
// shell's namespace. Since 0 is a real id, it cannot serve as a "no folder" marker.
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
// The roaming folder, the counterpart of FOLDERID_RoamingAppData; the local one has its own
// number, 0x001C.
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C;
// The known folder ids above have no counterpart for this one, so it can be asked for only by
// number.
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
// Covers the flag bits of a csidl argument and leaves the folder number in the low byte. For
// CSIDL_APPDATA | CSIDL_FLAG_CREATE, 0x801A, the mask gives 0x8000 and its complement gives 0x1A.
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Item identifier lists: here an opaque holder of one path, freed with ILFree or CoTaskMemFree.
struct SHITEMID {
  USHORT cb;
  // Declared with one element as a placeholder for data of varying length, so sizeof says nothing
  // about how large an item is.
  BYTE abID[1];
};
struct ITEMIDLIST {
  // The first item lies at the start of the list, so a pointer to the list is also a pointer to
  // its first item.
  SHITEMID mkid;
};
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

// The path comes back in CoTaskMemAlloc'ed memory that the caller frees with CoTaskMemFree.
// An unknown id answers E_INVALIDARG.
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
// `path` has room for MAX_PATH characters.
HRESULT WINAPI SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
// Takes no token, unlike the two path calls above, so it cannot be asked about another user's
// folders that way.
HRESULT WINAPI SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE* list);
// No buffer size is passed, so the caller must provide room for MAX_PATH characters, as for
// SHGetFolderPathW.
BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);
void WINAPI ILFree(PIDLIST_ABSOLUTE list);

