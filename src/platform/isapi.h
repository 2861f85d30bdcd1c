// ISAPI extension records, constants and entry points, in the public layout that IIS uses.
// This is the one header that the extension and its host (quoril-server) share.
#pragma once

#include "win32_types.h"

#ifdef _WIN32
#include <httpext.h>
#else

#define HSE_VERSION_MAJOR 8
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))

// Results of HttpExtensionProc and statuses passed with HSE_REQ_DONE_WITH_SESSION.
#define HSE_STATUS_SUCCESS 1u
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2u
#define HSE_STATUS_PENDING 3u
#define HSE_STATUS_ERROR 4u

// ServerSupportFunction request codes.
#define HSE_REQ_BASE 0u
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1u
#define HSE_REQ_SEND_URL 2u
#define HSE_REQ_SEND_RESPONSE_HEADER 3u
#define HSE_REQ_DONE_WITH_SESSION 4u
#define HSE_REQ_END_RESERVED 1000u
#define HSE_REQ_MAP_URL_TO_PATH 1001u
#define HSE_REQ_GET_SSPI_INFO 1002u
#define HSE_REQ_IS_KEEP_CONN 1008u
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016u

// TerminateExtension flags.
#define HSE_TERM_ADVISORY_UNLOAD 0x00000001u
#define HSE_TERM_MUST_UNLOAD 0x00000002u

typedef LPVOID HCONN;

typedef struct _HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;
    BOOL(WINAPI* GetServerVariable)
    (HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* ServerSupportFunction)
    (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

typedef struct _HSE_SEND_HEADER_EX_INFO {
    LPCSTR pszStatus;
    LPCSTR pszHeader;
    DWORD cchStatus;
    DWORD cchHeader;
    BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO, *LPHSE_SEND_HEADER_EX_INFO;

// The three exports an extension provides, and their pointer types as a host looks them up.
typedef BOOL(WINAPI* PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL(WINAPI* PFN_TERMINATEEXTENSION)(DWORD dwFlags);

extern "C" {
BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer);
DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
BOOL WINAPI TerminateExtension(DWORD dwFlags);
}

#endif  // _WIN32
