#pragma once
// COM as far as the code base uses it: per-thread initialisation, the shell link class with its
// IShellLinkW, IPersistFile and IPropertyStore interfaces, PROPVARIANT strings, and IStream over
// movable global memory (objbase.h, shobjidl.h, propsys.h, propkey.h, propvarutil.h).
//
// Interfaces are C++ abstract classes with the platform's reference counting: QueryInterface
// and the creating calls hand out a reference that the caller releases. Only the methods listed
// are declared. Objects may be used from the thread that made them only.

#include "winapi/base.h"
#include "winapi/debug_timing.h"
#include "winapi/errors.h"
#include "winapi/handles.h"
#include "winapi/process.h"

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001E);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002);

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// The first initialisation of a thread answers S_OK, later ones S_FALSE (each is undone by one
// CoUninitialize); another concurrency model than the thread's answers RPC_E_CHANGED_MODE.
HRESULT WINAPI CoInitialize(LPVOID reserved);
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD model);
void WINAPI CoUninitialize();

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Only CLSID_ShellLink, and only on a thread that initialised COM (else CO_E_NOTINITIALIZED).
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);

extern const IID IID_IUnknown;
extern const CLSID CLSID_ShellLink;      // 00021401-0000-0000-C000-000000000046
extern const IID IID_IShellLinkW;        // 000214F9-0000-0000-C000-000000000046
extern const IID IID_IPersistFile;       // 0000010B-0000-0000-C000-000000000046
extern const IID IID_IPropertyStore;     // 886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99
extern const IID IID_IStream;            // 0000000C-0000-0000-C000-000000000046

// Property values: only strings (VT_LPWSTR in CoTaskMemAlloc'ed memory) and empty values.
using VARTYPE = USHORT;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_LPWSTR = 31;
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    ULONGLONG uhVal;
  };
};
using REFPROPVARIANT = const PROPVARIANT&;
HRESULT WINAPI PropVariantClear(PROPVARIANT* value);
// A VT_LPWSTR value holding a copy of the text (E_OUTOFMEMORY when it cannot be made).
HRESULT InitPropVariantFromString(PCWSTR text, PROPVARIANT* value);

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5
extern const PROPERTYKEY PKEY_AppUserModel_ID;

class IPropertyStore : public IUnknown {
 public:
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // An absent key gives VT_EMPTY and S_OK.
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) = 0;
  virtual HRESULT Commit() = 0;
};

inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD STGM_WRITE = 0x00000001;
inline constexpr DWORD STGM_READWRITE = 0x00000002;

class IPersistFile : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT IsDirty() = 0;
  // Reads a shell link file; a file that is no shell link answers E_FAIL and changes nothing.
  virtual HRESULT Load(LPCWSTR file_name, DWORD mode) = 0;
  // Writes the link file whole (replacing an existing one at once); null saves to the loaded file.
  virtual HRESULT Save(LPCWSTR file_name, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCWSTR file_name) = 0;
  virtual HRESULT GetCurFile(LPWSTR* file_name) = 0;
};


inline constexpr DWORD SLGP_SHORTPATH = 0x1;
inline constexpr DWORD SLGP_UNCPRIORITY = 0x2;
inline constexpr DWORD SLGP_RAWPATH = 0x4;
inline constexpr DWORD SLGP_RELATIVEPRIORITY = 0x8;

// Flags of IShellLinkW::Resolve; with SLR_NO_UI the high word is a time-out in milliseconds.
inline constexpr DWORD SLR_NO_UI = 0x1;
inline constexpr DWORD SLR_ANY_MATCH = 0x2;
inline constexpr DWORD SLR_UPDATE = 0x4;
inline constexpr DWORD SLR_NOUPDATE = 0x8;
inline constexpr DWORD SLR_NOSEARCH = 0x10;
inline constexpr DWORD SLR_NOTRACK = 0x20;
inline constexpr DWORD SLR_NOLINKINFO = 0x40;

class IShellLinkW : public IUnknown {
 public:
  virtual HRESULT GetPath(LPWSTR file, int chars, void* find_data, DWORD flags) = 0;
  virtual HRESULT SetPath(LPCWSTR file) = 0;
  virtual HRESULT GetDescription(LPWSTR name, int chars) = 0;
  virtual HRESULT SetDescription(LPCWSTR name) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR dir, int chars) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR dir) = 0;
  virtual HRESULT GetArguments(LPWSTR args, int chars) = 0;
  virtual HRESULT SetArguments(LPCWSTR args) = 0;
  virtual HRESULT GetIconLocation(LPWSTR icon_path, int chars, int* icon) = 0;
  virtual HRESULT SetIconLocation(LPCWSTR icon_path, int icon) = 0;
  virtual HRESULT GetShowCmd(int* show) = 0;
  virtual HRESULT SetShowCmd(int show) = 0;
  // Finds the link's target. Nothing here moves, so nothing is searched, tracked or updated:
  // S_OK when the target exists or the link has no file-system target, S_FALSE when the target
  // is missing (the link is left as it is), E_FAIL when no link was loaded or set.
  virtual HRESULT Resolve(HWND window, DWORD flags) = 0;
};

// Movable global memory, as streams use it. A handle's size is its allocation, which may be
// larger than what a stream on it holds.
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL WINAPI GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags);
LPVOID WINAPI GlobalLock(HGLOBAL memory);
BOOL WINAPI GlobalUnlock(HGLOBAL memory);
SIZE_T WINAPI GlobalSize(HGLOBAL memory);
HGLOBAL WINAPI GlobalFree(HGLOBAL memory);

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STATFLAG_NONAME = 1;
struct STATSTG {
  LPWSTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) = 0;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
};
using LPSTREAM = IStream*;

// A stream over `memory` (a new handle when null; the stream then starts empty, else it holds the
// handle's whole allocation). The memory is freed with the stream when `delete_on_release`.
HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release, LPSTREAM* stream);
// The handle under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for any other stream.
HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* memory);
