// Reports of the writes of this process's AVI files, for hosts that want to
// know what their recordings are doing: a write that failed (a full disk, an
// I/O error) and, when asked for, every sample that reached the file.
//
// A recorder writes from its own capture thread as well as from the host's
// threads, and returns nothing to the host for the writes of its capture
// thread: a subscription is how a host learns that those failed.
//
//   void OnWrite(const VARTEL_AVI_WRITE* w, void* context) {
//     if (w->hr != AVIERR_OK) static_cast<std::atomic<HRESULT>*>(context)->store(w->hr);
//   }
//   std::atomic<HRESULT> failure{AVIERR_OK};
//   DWORD cookie = VartelSubscribeAviWrites(VARTEL_AVI_WRITE_FAILURES, OnWrite, &failure);
//   ... record ...
//   VartelUnsubscribeAviWrites(cookie);
//
// Contract of the callback:
//  - It runs on the thread that made the write: a recorder's capture thread,
//    a host thread inside a recorder's operation or an AVI library call, or
//    the thread that released the file. It may run while that thread holds a
//    recorder's lock and the AVI library's lock of the stream written.
//  - So it must return soon and must not wait for anything that a writing
//    thread may hold or wait for: it must not call a recorder's operations,
//    the AVI library's functions (AVIStreamWrite, AVIFileRelease, ...) or
//    VartelSubscribeAviWrites / VartelUnsubscribeAviWrites, and must not take
//    a lock that the host holds while calling any of those. Setting atomics,
//    copying the report into the host's own memory under a lock of its own
//    that guards nothing else, or waking another thread are what it is for.
//  - Calls never overlap: reports of all files and threads are delivered one
//    at a time, in the order of each thread's writes.
//  - The report and its strings are valid during the call only.
#pragma once

#include <vartel/platform/types.h>

// What a subscription receives (flags of VartelSubscribeAviWrites).
// Failed writes: those that did not reach the file whole, AVIERR_FILEWRITE
// (the disk refused the write, or the file would pass its largest size) or
// AVIERR_MEMORY. Calls refused for their arguments (AVIERR_BADPARAM, ...) are
// not reported: their caller has the code.
inline constexpr DWORD VARTEL_AVI_WRITE_FAILURES = 0x1;
// Samples written whole, each with its position and size.
inline constexpr DWORD VARTEL_AVI_WRITE_SAMPLES = 0x2;

// What a report is about.
inline constexpr DWORD VARTEL_AVI_WRITE_SAMPLE = 1;      // one sample (a frame) of the stream
inline constexpr DWORD VARTEL_AVI_WRITE_HEADERS = 2;     // the headers, when the stream's format is declared
inline constexpr DWORD VARTEL_AVI_WRITE_COMPLETION = 3;  // the index and headers when the file is completed

struct VARTEL_AVI_WRITE {
  LPCWSTR szFile;   // the file's name as given to AVIFileOpenW
  DWORD dwKind;     // VARTEL_AVI_WRITE_SAMPLE, _HEADERS or _COMPLETION
  HRESULT hr;       // AVIERR_OK for a sample written, else why the write failed
  LONG lPosition;   // a sample's position on the recording's time line; -1 for the others
  DWORD cbSample;   // a sample's bytes as written to the file (compressed); 0 for an empty
                    // sample, which repeats the previous picture
  DWORD dwSkipped;  // positions that this sample's write left empty before it (they repeat
                    // the previous picture); 0 for the first sample of a file
};

// Called for each report a subscription asked for. See the contract above.
typedef void (*VARTEL_AVI_WRITE_CALLBACK)(const VARTEL_AVI_WRITE* write, void* context);

extern "C" {

// Subscribes callback, with context handed back to it, to the reports that
// dwWhat asks for (VARTEL_AVI_WRITE_FAILURES, VARTEL_AVI_WRITE_SAMPLES or
// both) of every AVI file of the process, from the next write on. Returns a
// cookie for VartelUnsubscribeAviWrites, never 0; or 0 for a null callback,
// flags that ask for nothing or for unknown reports, or when memory runs out.
// May be called from any thread, except from inside a callback.
VARTEL_PLATFORM_API DWORD VartelSubscribeAviWrites(DWORD dwWhat, VARTEL_AVI_WRITE_CALLBACK callback, void* context);

// Ends the subscription. Once this returns, its callback is not running and
// is not called again, so context may be freed. Returns FALSE for a cookie
// that is not subscribed (0, unknown, or already unsubscribed). May be called
// from any thread, except from inside a callback.
VARTEL_PLATFORM_API BOOL VartelUnsubscribeAviWrites(DWORD cookie);

}  // extern "C"
