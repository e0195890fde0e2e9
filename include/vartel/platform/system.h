// Threads, locks, sleeping, clocks, file attributes, modules and COM.
#pragma once

#include <vartel/platform/thread_annotations.h>
#include <vartel/platform/types.h>

// ---- Threads -------------------------------------------------------------

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// ---- Locks ---------------------------------------------------------------

// A recursive lock. The storage holds the lock itself; it is initialised by
// InitializeCriticalSection and must not be copied or moved afterwards.
struct VARTEL_CAPABILITY("mutex") CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// ---- Files ---------------------------------------------------------------

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36, "WIN32_FILE_ATTRIBUTE_DATA is 36 bytes");

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// How CreateFileW treats a file that exists or does not.
inline constexpr DWORD CREATE_NEW = 1;     // fails with ERROR_FILE_EXISTS when it exists
inline constexpr DWORD CREATE_ALWAYS = 2;  // replaces an existing file
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// ---- COM -----------------------------------------------------------------

// Where LoadLibraryExW looks for a module.
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// ---- Last error codes ----------------------------------------------------

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

extern "C" {

// Creates a thread running lpStartAddress(lpParameter). With CREATE_SUSPENDED
// it waits for ResumeThread before it runs. Security and stack size are
// ignored. Returns null (and sets the last error) when no thread can be made.
VARTEL_PLATFORM_API HANDLE CreateThread(void* lpThreadAttributes, SIZE_T dwStackSize,
                                        LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                        DWORD dwCreationFlags, DWORD* lpThreadId);

// Lets a suspended thread run. Returns the previous suspend count (1 for a
// suspended thread, 0 for a running one), or (DWORD)-1 for a bad handle.
VARTEL_PLATFORM_API DWORD ResumeThread(HANDLE hThread);

// Waits for a thread to end. Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
VARTEL_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Closes a thread or file handle. A thread still running goes on, detached.
VARTEL_PLATFORM_API BOOL CloseHandle(HANDLE hObject);

// Sleeps for at least dwMilliseconds.
VARTEL_PLATFORM_API void Sleep(DWORD dwMilliseconds);

VARTEL_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VARTEL_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) VARTEL_ACQUIRE(*lpCriticalSection);
// Takes the lock if no other thread holds it (TRUE), or returns FALSE at once.
VARTEL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
    VARTEL_TRY_ACQUIRE(1, *lpCriticalSection);
VARTEL_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) VARTEL_RELEASE(*lpCriticalSection);
VARTEL_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// The calling thread's last error code.
VARTEL_PLATFORM_API DWORD GetLastError();
VARTEL_PLATFORM_API void SetLastError(DWORD dwErrCode);

// A file's attributes and size. Fails (FALSE, last error set) for a missing
// file or an unknown information level. '\' separates folders as '/' does.
VARTEL_PLATFORM_API BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                              LPVOID lpFileInformation);

// Creates a file for writing: CREATE_NEW only when no file of that name
// exists, atomically (of several callers creating the same name at once, one
// gets the file and the others ERROR_FILE_EXISTS); CREATE_ALWAYS replacing an
// existing one. Other dispositions, and access other than GENERIC_WRITE, fail
// with ERROR_INVALID_PARAMETER; sharing, security, flags and the template are
// ignored. The handle serves only to be closed with CloseHandle: nothing is
// read or written through it. Returns INVALID_HANDLE_VALUE (last error set) on
// failure. '\' separates folders as '/' does.
VARTEL_PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       void* lpSecurityAttributes, DWORD dwCreationDisposition,
                                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Removes a file. FALSE (last error set) for a missing file or a folder.
VARTEL_PLATFORM_API BOOL DeleteFileW(LPCWSTR lpFileName);

// Only built-in modules are known (the window manager's "dwmapi.dll" while a
// screen is reachable); nothing is ever loaded from disk. Any other name
// returns null with ERROR_MOD_NOT_FOUND.
VARTEL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// As LoadLibraryW; hFile must be null, and the flags may only narrow where
// the module is searched for (LOAD_LIBRARY_SEARCH_*), which changes nothing
// for built-in modules. Anything else fails with ERROR_INVALID_PARAMETER.
VARTEL_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
VARTEL_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
VARTEL_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);

// Milliseconds since an arbitrary origin, wrapping at 2^32.
VARTEL_PLATFORM_API DWORD timeGetTime();

// Joins the thread to a COM apartment: S_OK for the first call on a thread,
// S_FALSE for later ones; pvReserved must be null.
VARTEL_PLATFORM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
VARTEL_PLATFORM_API void CoUninitialize();

}  // extern "C"

namespace Vartel::Platform {

// Wall-clock milliseconds since the process started, as a signed 32-bit count
// (1000 ticks per second). Used to pace capture; it never counts processor time.
VARTEL_PLATFORM_API int32_t Clock();

// Seconds since 1970-01-01 00:00 UTC, for names made from the date and time.
VARTEL_PLATFORM_API int64_t CalendarTime();

// Whether both names lead to one existing file (the same device and inode),
// however they are spelled: through "." or "..", doubled separators, '\' for
// '/', symbolic or hard links. False when either does not exist.
VARTEL_PLATFORM_API bool SameFile(LPCWSTR a, LPCWSTR b);

}  // namespace Vartel::Platform
