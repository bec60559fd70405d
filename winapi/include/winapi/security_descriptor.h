#pragma once
// Security descriptors of files and folders: SDDL text, the self-relative binary form, access
// lists and the named-object calls (aclapi.h, sddl.h).
//
// Descriptors made here (from SDDL, GetNamedSecurityInfoW) are self-relative: one LocalAlloc'ed
// block laid out as the platform lays it out (owner, group, SACL, DACL after a 20-byte header),
// freed with LocalFree. The Get* accessors take both that form and the absolute
// SECURITY_DESCRIPTOR of security.h.
//
// Files and folders: the descriptor given to a file or folder is kept in <root>/security.db,
// keyed by the Linux path it maps to, and read back by GetNamedSecurityInfoW. An item without a
// record of its own answers what it inherits from the nearest folder above it that has one, else
// a descriptor made from its mode bits. What Linux enforces is the mode: access granted to
// Everyone (WD), Users (BU), Authenticated Users (AU) or Interactive (IU) becomes the group and
// other bits (read, write, execute); the owner keeps full access; entries for other trustees are
// kept but not enforced, and the owner SID is kept, not applied as a uid.

#include <string>

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/security.h"

inline constexpr DWORD SDDL_REVISION_1 = 1;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

// The ACL header; its entries follow it in the same block.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
inline constexpr BYTE ACL_REVISION = 2;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3;
inline constexpr DWORD NO_INHERITANCE = 0;

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// File rights.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr DWORD FILE_GENERIC_READ = 0x00120089;
inline constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
inline constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT
};

enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM };
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP
};
struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // the SID for TRUSTEE_IS_SID, else an account name
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
using PEXPLICIT_ACCESS_W = EXPLICIT_ACCESS_W*;

enum PROG_INVOKE_SETTING {
  ProgressInvokeNever = 1,
  ProgressInvokeEveryObject,
  ProgressInvokeOnError,
  ProgressCancelOperation,
  ProgressRetryOperation,
  ProgressInvokePrePostError
};
using FN_PROGRESS = void (*)(LPWSTR object, DWORD status, PROG_INVOKE_SETTING* invoke, PVOID args, BOOL security_set);

// SDDL text <-> self-relative descriptor. Forms: O:, G:, D: and S: with the flags P, AI, AR;
// ACE types A and D; ACE flags OI CI NP IO ID SA FA; rights as hex ("0x1200a9") or two-letter
// codes (GA GR GW GX RC SD WD WO FA FR FW FX KA KR KW KX and the directory-service ones); SIDs as
// S-1-... or the machine-wide aliases (SY BA BU WD AU CO ...). Domain aliases (DA, DU, ...) fail
// with ERROR_NONE_MAPPED, other malformed text with ERROR_INVALID_PARAMETER.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG bytes);
// Writes SIDs with their alias where one exists, rights with their code when the mask is exactly
// one, else hex. `text` is LocalFree'd by the caller.
BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                                 SECURITY_INFORMATION information, LPWSTR* text,
                                                                 PULONG chars);

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted);
BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted);
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                         LPDWORD revision);
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace);

// A new access list (LocalFree'd by the caller) from `old` (may be null) and the entries:
// SET_ACCESS drops the trustee's earlier entries and allows, GRANT_ACCESS allows besides them,
// DENY_ACCESS denies (placed first), REVOKE_ACCESS drops them. Trustees by SID or account name.
DWORD WINAPI SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL old, PACL* result);

// Files and folders only (SE_FILE_OBJECT); other object types answer ERROR_INVALID_PARAMETER. The
// results are error numbers, ERROR_SUCCESS on success. A link is never followed: its own record
// is read or written and Linux modes are left alone.
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                   PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                   PSECURITY_DESCRIPTOR* descriptor);
DWORD WINAPI SetNamedSecurityInfoW(LPWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                                   PSID group, PACL dacl, PACL sacl);
// Kernel objects by handle (SE_KERNEL_OBJECT): the descriptor a named mutex or event was created
// with, as GetNamedSecurityInfoW hands it out. The handle needs READ_CONTROL (else
// ERROR_ACCESS_DENIED); an object created without a descriptor answers one without a DACL, an
// unnamed object ERROR_NOT_SUPPORTED.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                             PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// Sets the object's parts as SetNamedSecurityInfoW, and resets everything below it: without
// keep_explicit the records below are dropped, so that files and folders below inherit. Each entry
// below is opened from its folder's descriptor without following (a link is left as it is, a name
// gone meanwhile passed over); a folder nested more than 256 levels below fails the reset with
// ERROR_FILENAME_EXCED_RANGE, what lies under it left as it was, as does any entry that cannot be
// opened (its error answered, the rest still reset). The entries of a folder are taken in the
// order of their names; with ProgressInvokeEveryObject, `progress` is called for each entry below
// once it is done (a folder before it is entered), `security_set` FALSE for one left as it is.
// A change of bits the system refuses fails the call (the item itself: nothing changed, its record
// included; an entry below: it is left, a folder not entered, the rest still reset). A folder below
// that another uid owns is given its bits but never entered (ERROR_ACCESS_DENIED): its owner could
// move it, or what is in it, out of the tree while the walk was inside. A folder the walk enters,
// the item included, lets no one but its owner write in it until its entries are done, and takes
// the bits the list gives it after them: however the list opens it, no other uid renames, links or
// plants a name there while the walk is inside.
DWORD WINAPI TreeResetNamedSecurityInfoW(LPWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                         PSID owner, PSID group, PACL dacl, PACL sacl, BOOL keep_explicit,
                                         FN_PROGRESS progress, PROG_INVOKE_SETTING invoke, PVOID args);

namespace qorv::winapi {

// TreeResetNamedSecurityInfoW for a folder the caller holds open as `folder` (a descriptor of it,
// O_PATH will do) and knows by the name `object` (its records are kept under that name, and the
// progress callback's names begin with it). Nothing is looked up by a path: the folder is changed
// through `folder`, and the walk below it starts there. ERROR_DIRECTORY when it is not a folder.
DWORD tree_reset_held_folder(int folder, LPCWSTR object, SECURITY_INFORMATION information, PSID owner, PSID group,
                             PACL dacl, BOOL keep_explicit, FN_PROGRESS progress, PROG_INVOKE_SETTING invoke,
                             PVOID args);

// Stores `descriptor` (self-relative or absolute) as the descriptor of the file or folder at the
// Linux path and applies its modes. Used by CreateDirectoryW; false with the last error set.
bool store_file_descriptor(const std::string& linux_path, PSECURITY_DESCRIPTOR descriptor);

// For the stand-in's own change of an existing folder's bits made without a descriptor call
// (ProgramData opened to all again): publishes the descriptors' copy again when a record lies below
// the folder at the Linux path, so that the copy names what lies below it as the folder's new bits
// let others pass. Nothing when no store is kept on this root, or when this process may not write
// it; a copy that cannot be published stays as it was.
void descriptor_copy_follows_folder(const std::string& linux_path) noexcept;

}  // namespace qorv::winapi
