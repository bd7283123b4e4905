// The Windows file and volume calls that the reader link uses.
//
// On Windows the real kernel32 functions are used. Everywhere else this
// header declares stand-ins with the same names, constants and documented
// behaviour: paths "X:\NAME" and "X:" go through a drive table (attached
// volumes and the host's removable USB volumes), every other path is a host
// path. An attached volume keeps a fixed set of files, which are never
// renamed or deleted; a host file opens only when it is a regular file, and
// its share mode is kept with the host's file locks. A handle opened with
// FILE_FLAG_NO_BUFFERING reads, as on Windows, only from a file offset, of a
// length and into a buffer address that are whole multiples of the sector
// size (512 bytes here); any other read fails and moves nothing. Failures answer as
// Windows does (INVALID_HANDLE_VALUE, FALSE, a zero count, and a reason for
// GetLastError); nothing throws. A test can make some of the calls fail on
// demand, as Windows documents their failures (platform/file_faults.h).
//
// Here the stand-ins are also the Linux program's own file calls, and keep
// what a Linux user expects of them: ReplaceFileA gives the replacement what
// an overwrite would have kept of the replaced file: its owner, group and
// permission bits, its access ACL, its extended attributes, its file flags
// (no-dump, no-atime, no copy on write and the like) and its project ID.
// GetDiskFreeSpaceExA tells the caller's room as a quota leaves it, a btrfs
// quota group's among them. MoveFileExA
// moves a file to a free name on every file system, those without the
// rename that refuses a taken name among them (FUSE exFAT and NTFS). As on
// Windows, the look at a file's other openers and the open, move or removal
// that follows it are one step for every other caller, in this process or
// another, but where another program holds the lock on the folder that
// keeps them one step for more than about a second, which is not waited
// out. An open for no access only tells of the file (GetFileInformation-
// ByHandle, GetFinalPathNameByHandleA), also once the file has lost its
// name, and keeps no other opener out.
#pragma once

#ifdef _WIN32
// Without these, <windows.h> pulls in most of the Windows headers and defines
// min and max as macros, which break std::min and std::max.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else

#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    uint64_t QuadPart;
};
typedef ULARGE_INTEGER* PULARGE_INTEGER;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFFu))

// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

// Share modes.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Flags and attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFFu))
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u

// Move methods of SetFilePointer.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Flags of MoveFileExA.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// Flags of ReplaceFileA.
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002u
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x00000004u

// Flags of GetFinalPathNameByHandleA.
#define FILE_NAME_NORMALIZED 0x0u
#define VOLUME_NAME_DOS 0x0u

// Reasons that GetLastError gives.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_IO_DEVICE 1117u
#define ERROR_UNABLE_TO_REMOVE_REPLACED 1175u
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176u
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 1177u

#define MAX_PATH 260

// Drive types of GetDriveTypeA.
#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

DWORD GetLogicalDrives();
unsigned GetDriveTypeA(LPCSTR root_path);
BOOL GetVolumeInformationA(LPCSTR root_path, LPSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial_number, LPDWORD max_component_length,
                           LPDWORD file_system_flags, LPSTR file_system_name,
                           DWORD file_system_name_size);
BOOL GetVolumeInformationByHandleW(HANDLE file, LPWSTR volume_name, DWORD volume_name_size,
                                   LPDWORD serial_number, LPDWORD max_component_length,
                                   LPDWORD file_system_flags, LPWSTR file_system_name,
                                   DWORD file_system_name_size);
BOOL GetDiskFreeSpaceExA(LPCSTR directory_name, PULARGE_INTEGER free_bytes_available_to_caller,
                         PULARGE_INTEGER total_number_of_bytes, PULARGE_INTEGER total_number_of_free_bytes);
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE object);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR file_path, DWORD file_path_size, DWORD flags);
BOOL MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags);
BOOL ReplaceFileA(LPCSTR replaced_file_name, LPCSTR replacement_file_name, LPCSTR backup_file_name,
                  DWORD replace_flags, LPVOID exclude, LPVOID reserved);
BOOL DeleteFileA(LPCSTR file_name);
DWORD GetFileAttributesA(LPCSTR file_name);
void Sleep(DWORD milliseconds);
DWORD GetLastError();
void SetLastError(DWORD error_code);

#endif

#include <cstddef>

// The longest path, in bytes without its closing zero, that the ANSI file
// calls take: MAX_PATH on Windows, the host's own limit here.
#ifdef _WIN32
constexpr size_t LONGEST_FILE_PATH = MAX_PATH - 1;
#else
constexpr size_t LONGEST_FILE_PATH = 4095;
#endif

// Whether the file open at `file` is the caller's own, as every file that
// the caller's saves make is: on Linux one that the caller owns, or any file
// for the superuser. Windows is not asked: there every file counts.
#ifdef _WIN32
inline bool is_callers_own_file(HANDLE) { return true; }
#else
bool is_callers_own_file(HANDLE file);
#endif
