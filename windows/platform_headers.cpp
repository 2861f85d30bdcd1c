// The platform headers hold the same declarations on both sides: every call quoril makes, its
// records and its constants, written once here in Windows' own names and values. Compiled by the
// Windows build against the system headers and by scripts/windows-test.sh against the Linux
// layer; when both compile, the layer declares what Windows declares.
#include "platform/crt.h"
#include "platform/handle_table.h"
#include "platform/immortal.h"
#include "platform/isapi.h"
#include "platform/kernel_object.h"
#include "platform/module.h"
#include "platform/module_notifications.h"
#include "platform/thread_object.h"
#include "platform/win32.h"
#include "platform/win32_types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace {

// Declared is deduced from the argument, so &name arrives as the exact function pointer type the
// header gives it. The parameter has no name because its value is not needed; Expected must be
// written out by the caller.
template <class Expected, class Declared>
constexpr bool declaredAs(Declared) {
    // The match is exact, with no conversions: int and long differ even where both take four
    // bytes. The return type and a noexcept in the declaration count too, as does the calling
    // convention on 32-bit x86.
    return std::is_same_v<Expected, Declared>;
}

// The commas of a parameter list stand inside its parentheses, so the preprocessor passes the
// whole type as one argument. The name must not be overloaded, or &name could not settle Declared;
// sprintf_s is therefore checked by hand with a cast that picks one overload.
#define QUORIL_SAME_CALL(name, type) \
    static_assert(declaredAs<type>(&name), #name " is declared differently")

// Errors and message texts
QUORIL_SAME_CALL(GetLastError, DWORD(WINAPI*)(void));
QUORIL_SAME_CALL(SetLastError, void(WINAPI*)(DWORD));
// The A is spelled out because the name without it is a macro on Windows that follows UNICODE.
QUORIL_SAME_CALL(FormatMessageA,
                 DWORD(WINAPI*)(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list*));
QUORIL_SAME_CALL(LocalFree, HLOCAL(WINAPI*)(HLOCAL));

// Handles, threads and waits
QUORIL_SAME_CALL(CloseHandle, BOOL(WINAPI*)(HANDLE));
QUORIL_SAME_CALL(CreateThread, HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T,
                                               LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD));
QUORIL_SAME_CALL(GetCurrentThreadId, DWORD(WINAPI*)(void));
QUORIL_SAME_CALL(GetExitCodeThread, BOOL(WINAPI*)(HANDLE, LPDWORD));
QUORIL_SAME_CALL(WaitForSingleObject, DWORD(WINAPI*)(HANDLE, DWORD));
QUORIL_SAME_CALL(WaitForMultipleObjects, DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD));
QUORIL_SAME_CALL(Sleep, void(WINAPI*)(DWORD));
QUORIL_SAME_CALL(GetTickCount, DWORD(WINAPI*)(void));

// I/O completion ports
QUORIL_SAME_CALL(CreateIoCompletionPort, HANDLE(WINAPI*)(HANDLE, HANDLE, ULONG_PTR, DWORD));
QUORIL_SAME_CALL(GetQueuedCompletionStatus,
                 BOOL(WINAPI*)(HANDLE, LPDWORD, PULONG_PTR, LPOVERLAPPED*, DWORD));
// The key goes in here by value and comes back through the PULONG_PTR of
// GetQueuedCompletionStatus. It is a ULONG_PTR so that a pointer fits in it on 64-bit builds,
// where a DWORD would cut it off.
QUORIL_SAME_CALL(PostQueuedCompletionStatus, BOOL(WINAPI*)(HANDLE, DWORD, ULONG_PTR, LPOVERLAPPED));

// Thread-local storage
QUORIL_SAME_CALL(TlsAlloc, DWORD(WINAPI*)(void));
QUORIL_SAME_CALL(TlsFree, BOOL(WINAPI*)(DWORD));
QUORIL_SAME_CALL(TlsGetValue, LPVOID(WINAPI*)(DWORD));
QUORIL_SAME_CALL(TlsSetValue, BOOL(WINAPI*)(DWORD, LPVOID));

// Critical sections
QUORIL_SAME_CALL(InitializeCriticalSection, void(WINAPI*)(LPCRITICAL_SECTION));
QUORIL_SAME_CALL(DeleteCriticalSection, void(WINAPI*)(LPCRITICAL_SECTION));
QUORIL_SAME_CALL(EnterCriticalSection, void(WINAPI*)(LPCRITICAL_SECTION));
QUORIL_SAME_CALL(LeaveCriticalSection, void(WINAPI*)(LPCRITICAL_SECTION));

// Event log
QUORIL_SAME_CALL(RegisterEventSourceA, HANDLE(WINAPI*)(LPCSTR, LPCSTR));
QUORIL_SAME_CALL(DeregisterEventSource, BOOL(WINAPI*)(HANDLE));
QUORIL_SAME_CALL(ReportEventA,
                 BOOL(WINAPI*)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR*, LPVOID));

// CryptoAPI
QUORIL_SAME_CALL(CryptAcquireContextW, BOOL(WINAPI*)(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD));
QUORIL_SAME_CALL(CryptReleaseContext, BOOL(WINAPI*)(HCRYPTPROV, DWORD));
QUORIL_SAME_CALL(CryptCreateHash, BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*));
QUORIL_SAME_CALL(CryptHashData, BOOL(WINAPI*)(HCRYPTHASH, const BYTE*, DWORD, DWORD));
QUORIL_SAME_CALL(CryptGetHashParam, BOOL(WINAPI*)(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD));
QUORIL_SAME_CALL(CryptDestroyHash, BOOL(WINAPI*)(HCRYPTHASH));

// The C run-time
QUORIL_SAME_CALL(_access_s, errno_t (*)(const char*, int));
// The run-time's functions carry no WINAPI: on 32-bit x86 that would make them a different type.
QUORIL_SAME_CALL(fopen_s, errno_t (*)(FILE**, const char*, const char*));
QUORIL_SAME_CALL(_sopen_s, errno_t (*)(int*, const char*, int, int, int));
// Windows adds template overloads for arrays; the plain one must be there.
static_assert(declaredAs<int (*)(char*, size_t, const char*, ...)>(
    static_cast<int (*)(char*, size_t, const char*, ...)>(&sprintf_s)));

// The ISAPI exports as a host looks them up
static_assert(std::is_same_v<PFN_GETEXTENSIONVERSION, decltype(&GetExtensionVersion)>);
// The host finds the exports by name at run time, so no linker would notice a signature that
// differs from the one it calls through. decltype does not evaluate its operand, so no definition
// is needed here.
static_assert(std::is_same_v<PFN_HTTPEXTENSIONPROC, decltype(&HttpExtensionProc)>);
static_assert(std::is_same_v<PFN_TERMINATEEXTENSION, decltype(&TerminateExtension)>);

#undef QUORIL_SAME_CALL

// Base types
static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4);
// The call checks use the headers' own aliases on both sides and would agree on a wrong width too,
// so the widths are pinned here. On 64-bit Linux a plain long has eight bytes and could not serve
// as LONG.
static_assert(sizeof(BOOL) == 4 && sizeof(ULONG_PTR) == sizeof(void*));
// Unsigned arithmetic wraps: a DWORD tick count going from 0xFFFFFFF0 to 0x10 still gives a
// difference of 0x20, or 32 ms.
static_assert(std::is_unsigned_v<DWORD> && std::is_unsigned_v<ULONG_PTR>);

// Constants
static_assert(INFINITE == 0xFFFFFFFFu && MAXIMUM_WAIT_OBJECTS == 64 && WAIT_OBJECT_0 == 0);
// The results of a wait must not overlap. With at most 64 handles, signalled ones give 0 to 63 and
// abandoned ones 128 to 191, below WAIT_TIMEOUT at 258.
static_assert(WAIT_TIMEOUT == 258 && WAIT_FAILED == 0xFFFFFFFFu && WAIT_ABANDONED_0 == 0x80);
// GetExitCodeThread reports 259 for a running thread, so a thread that returns 259 itself looks as
// if it were still running.
static_assert(STILL_ACTIVE == 259 && CREATE_SUSPENDED == 4);
static_assert(TLS_OUT_OF_INDEXES == 0xFFFFFFFFu);
static_assert(DLL_PROCESS_DETACH == 0 && DLL_PROCESS_ATTACH == 1 && DLL_THREAD_ATTACH == 2 &&
              DLL_THREAD_DETACH == 3);
static_assert(EVENTLOG_SUCCESS == 0 && EVENTLOG_ERROR_TYPE == 1 && EVENTLOG_WARNING_TYPE == 2 &&
              EVENTLOG_INFORMATION_TYPE == 4);
static_assert(FORMAT_MESSAGE_ALLOCATE_BUFFER == 0x100 && FORMAT_MESSAGE_IGNORE_INSERTS == 0x200 &&
              FORMAT_MESSAGE_FROM_SYSTEM == 0x1000);
static_assert(PROV_RSA_FULL == 1 && PROV_RSA_AES == 24 && CRYPT_VERIFYCONTEXT == 0xF0000000u);
static_assert(CALG_MD5 == 0x8003 && HP_ALGID == 1 && HP_HASHVAL == 2 && HP_HASHSIZE == 4);
// These are signed HRESULTs on Windows, negative because the top bit is set. The cast compares the
// bit pattern, which is also the form GetLastError returns as a DWORD.
static_assert(static_cast<DWORD>(NTE_BAD_UID) == 0x80090001u &&
              static_cast<DWORD>(NTE_BAD_HASH) == 0x80090002u &&
              static_cast<DWORD>(NTE_BAD_KEY) == 0x80090003u &&
              static_cast<DWORD>(NTE_BAD_LEN) == 0x80090004u &&
              static_cast<DWORD>(NTE_BAD_ALGID) == 0x80090008u &&
              static_cast<DWORD>(NTE_BAD_FLAGS) == 0x80090009u &&
              static_cast<DWORD>(NTE_BAD_TYPE) == 0x8009000Au &&
              static_cast<DWORD>(NTE_BAD_HASH_STATE) == 0x8009000Cu &&
              static_cast<DWORD>(NTE_NO_MEMORY) == 0x8009000Eu &&
              static_cast<DWORD>(NTE_BAD_PROV_TYPE) == 0x80090014u);
static_assert(ERROR_SUCCESS == 0 && ERROR_FILE_NOT_FOUND == 2 && ERROR_ACCESS_DENIED == 5 &&
              ERROR_INVALID_HANDLE == 6 && ERROR_NOT_ENOUGH_MEMORY == 8 &&
              ERROR_INVALID_DATA == 13 && ERROR_WRITE_FAULT == 29 &&
              ERROR_INVALID_PARAMETER == 87 && ERROR_INSUFFICIENT_BUFFER == 122 &&
              ERROR_NO_DATA == 232 && ERROR_MORE_DATA == 234 && ERROR_MR_MID_NOT_FOUND == 317 &&
              ERROR_ABANDONED_WAIT_0 == 735 && ERROR_INVALID_INDEX == 1413);
// Linux uses other bits for its own flags: 0x400 is _O_EXCL here but O_APPEND there on x86, so the
// values cannot be handed on unchanged. _O_RDONLY is zero and cannot be tested with a mask.
static_assert(_O_RDONLY == 0 && _O_WRONLY == 1 && _O_RDWR == 2 && _O_APPEND == 8 &&
              _O_NOINHERIT == 0x80 && _O_CREAT == 0x100 && _O_TRUNC == 0x200 && _O_EXCL == 0x400 &&
              _O_TEXT == 0x4000 && _O_BINARY == 0x8000);
static_assert(_SH_DENYNO == 0x40 && _S_IWRITE == 0x80 && _S_IREAD == 0x100);

// ISAPI
static_assert(HSE_LOG_BUFFER_LEN == 80 && HSE_MAX_EXT_DLL_NAME_LEN == 256);
static_assert(HSE_STATUS_SUCCESS == 1 && HSE_STATUS_SUCCESS_AND_KEEP_CONN == 2 &&
              HSE_STATUS_PENDING == 3 && HSE_STATUS_ERROR == 4);
static_assert(HSE_REQ_SEND_RESPONSE_HEADER == 3 && HSE_REQ_DONE_WITH_SESSION == 4 &&
              HSE_REQ_SEND_RESPONSE_HEADER_EX == 1016 && HSE_REQ_IS_KEEP_CONN == 1008);
static_assert(HSE_TERM_ADVISORY_UNLOAD == 1 && HSE_TERM_MUST_UNLOAD == 2);

// The records in IIS's layout: same size and the members the extension uses at the same places.
constexpr bool wide = sizeof(void*) == 8;
// Four bytes of version and 256 of description make 260; with no pointer inside, the size is the
// same in both widths.
static_assert(sizeof(HSE_VERSION_INFO) == 260);
static_assert(offsetof(HSE_VERSION_INFO, lpszExtensionDesc) == 4);
// Two pointers, two lengths and a BOOL: 8+8+4+4+4 is 28, padded to 32 for pointer alignment; with
// 4-byte pointers it is 20 and needs no padding.
static_assert(sizeof(HSE_SEND_HEADER_EX_INFO) == (wide ? 32 : 20));
static_assert(offsetof(HSE_SEND_HEADER_EX_INFO, cchStatus) == (wide ? 16 : 8));
static_assert(offsetof(HSE_SEND_HEADER_EX_INFO, fKeepConn) == (wide ? 24 : 16));
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == (wide ? 192 : 144));
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8);
// After ConnID come a 4-byte status and the 80-byte log buffer. In 64 bits they end at 100,
// padding leads to 104, and four pointers reach 136; in 32 bits they end at 96 and the pointers
// reach 112.
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == (wide ? 136 : 112));
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == (wide ? 144 : 120));
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == (wide ? 160 : 128));
// The last of four function pointers: 160 + 3 * 8 is 184, and 128 + 3 * 4 is 140. One more pointer
// gives the full sizes, 192 and 144.
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == (wide ? 184 : 140));
static_assert(sizeof(OVERLAPPED) == (wide ? 32 : 20));

}  // namespace
