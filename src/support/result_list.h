// Every result code of the library, public and internal, declared once.
//
// Each list is an X-macro: X(name, value, text), one sentence per code. The
// lists of CORVEL_ constants are the host's: tools/results/
// generate-public-results writes them into include/corvel/corvel.h, with
// CORVEL_RESULT_KINDS as CorvelResultKind and each sentence as what
// CorvelResultText answers (ctest checks that the header is current), and
// results.h checks them against the header at compile time. The lists of
// k-names become the internal enumerations in results.h. Values never
// change once shipped; where two groups share a value they are told apart
// by the operation that returns them, and within one of the host's lists
// every value is its own.
//
// Plain C preprocessor text: no include guard is needed, but one is kept so
// that the file may be included from anywhere.
#ifndef CORVEL_SUPPORT_RESULT_LIST_H_
#define CORVEL_SUPPORT_RESULT_LIST_H_

// ---- The host's results (include/corvel/corvel.h) ----
//
// The sentences are what CorvelResultText gives the host, so they say what
// happened in a host developer's words; docs/api.md has the longer story.

// Results of the data exports: IncrementDataUploadW, IncrementDataGetW and
// the switch and string exports. The CORVEL_SERVER_ codes are API-RESULT
// codes of the server, passed on as they came; any other value is one too
// (for example 500).
#define CORVEL_DATA_RESULTS(X)                                                                 \
  X(CORVEL_OK, 1, "The server answered success and the answer was verified.")                 \
  X(CORVEL_ERR_TRANSFER, -1,                                                                  \
    "No HTTP 200 with a whole answer, the stamp request's included: the server was not "      \
    "reached, TLS, a proxy or the permission gate refused, or it answered another status. "   \
    "Also: an upload's or download's stamp retries were used up, or an upload got a null "    \
    "record, app id or token.")                                                               \
  X(CORVEL_ERR_ANSWER, -2,                                                                    \
    "The answer, the stamp answer's included, was not in the expected form. Also: a needed "  \
    "output pointer was null, a call other than an upload got a null app id or token, a "     \
    "switch or string call's stamp retries were used up, or memory ran out.")                 \
  X(CORVEL_ERR_VERIFY, -3, "The answer failed verification; nothing was handed out.")         \
  X(CORVEL_ERR_NO_DATA, -6, "The upload's record holds no data; nothing was sent.")           \
  X(CORVEL_SERVER_STAMP_EXPIRED, 1002,                                                        \
    "The server stamp had expired; renewed inside and never returned.")                       \
  X(CORVEL_SERVER_BAD_DIGEST, 2,                                                              \
    "The server found that the upload's md5 does not match its body; nothing was stored.")   \
  X(CORVEL_SERVER_BAD_SIGNATURE, 3,                                                           \
    "The server found that the request's sign does not match its stamp and the token.")      \
  X(CORVEL_SERVER_BAD_REQUEST, 4,                                                             \
    "The server refused a parameter as missing, repeated or unreadable, or the method as "    \
    "unknown. From a switch call, most often the identity blob did not open: the DLL and the " \
    "server have different identity keys.")                                                  \
  X(CORVEL_SERVER_ACCEPTED, 100,                                                              \
    "The server accepted the upload without storing a new version; *info holds the version " \
    "it has.")

// Results of the release exports: FreeNetSessionData, FreeNetSvReturnInfo
// and the three FreeNetAppStatus names.
#define CORVEL_RELEASE_RESULTS(X)                     \
  X(CORVEL_RELEASED, 0, "The records were released.") \
  X(CORVEL_NOTHING_RELEASED, 1, "Nothing was released: a null pointer or a count of 0 or less.")

// Results of GetUserKey.
#define CORVEL_KEY_RESULTS(X)                                                                \
  X(CORVEL_KEY_WRITTEN, 0, "The protected key's text and its terminator were written.")     \
  X(CORVEL_KEY_DOES_NOT_FIT, 1,                                                              \
    "No buffer, or the key's text and its terminator would not fit it; nothing was written.") \
  X(CORVEL_KEY_FAILED, -1,                                                                   \
    "The key was not obtained (a null token, no HTTP 200, or an answer that failed a "       \
    "check) or could not be protected.")

// Results of CreateConnection.
#define CORVEL_CONNECT_RESULTS(X)                                                        \
  X(CORVEL_LOOKUP_STARTED, 0,                                                            \
    "A lookup of the message server started; the connection follows in the background.") \
  X(CORVEL_TOKEN_UNCHANGED, 1, "Nothing was done: the token is null or the one held already.")

// Results of DisConnection and RegMsgRange.
#define CORVEL_PUSH_RESULTS(X) X(CORVEL_PUSH_DONE, 0, "Done; these calls always return it.")

// The families of exports whose results share values (0 is "released" from
// a release export and "written" from GetUserKey), which CorvelResultText
// tells apart: X(kind, value, the family's list, what a value that no
// constant of the list names means).
#define CORVEL_RESULT_KINDS(X)                                                          \
  X(CORVEL_KIND_DATA, 1, CORVEL_DATA_RESULTS,                                           \
    "A result code of the server (its API-RESULT header), passed on as it came and not " \
    "verified.")                                                                        \
  X(CORVEL_KIND_RELEASE, 2, CORVEL_RELEASE_RESULTS, "Not a result of the release exports.") \
  X(CORVEL_KIND_USER_KEY, 3, CORVEL_KEY_RESULTS, "Not a result of GetUserKey.")         \
  X(CORVEL_KIND_CONNECT, 4, CORVEL_CONNECT_RESULTS, "Not a result of CreateConnection.") \
  X(CORVEL_KIND_PUSH, 5, CORVEL_PUSH_RESULTS, "Not a result of DisConnection or RegMsgRange.")

// ---- Internal results ----

// API-RESULT codes of the data API that the library acts on and the host's
// list does not name (CORVEL_SERVER_ACCEPTED is the host's).
#define CORVEL_SERVER_CODES(X) \
  X(kServerError, 500, "A server error; a plain-HTTP request is sent again over HTTPS, once.")

// Results of one HTTP transfer: returned by Run's transfer, passed to the
// callback and used as a worker's exit code. Any other value is an HTTP
// status.
#define CORVEL_TRANSFER_RESULTS(X)                                                           \
  X(kOk, 200, "Response 200 with the complete body.")                                       \
  X(kFailed, 0,                                                                              \
    "The send failed, the status was unreadable, a stop was requested, or the body was "    \
    "over its ceiling.")                                                                     \
  X(kNoUrl, -1, "No URL, a URL that does not split, or a scheme other than HTTP and HTTPS; " \
                "the callback is not called.")                                               \
  X(kNoRoot, -3, "No root handle: network use refused by the gate, or the service failed.") \
  X(kNoConnection, -4, "No connection handle.")                                              \
  X(kNoRequest, -5, "No request handle.")                                                    \
  X(kBodyIncomplete, -6, "The body read failed before the body was complete.")              \
  X(kTerminated, -10, "The exit code of a worker that Stop had to terminate.")

// How reading a response body ended.
#define CORVEL_BODY_READ_RESULTS(X)                                                     \
  X(kEnded, 0, "A read of 0 bytes ended the body.")                                     \
  X(kReadFailed, -1, "A read failed; what arrived before it stays in the buffer.")      \
  X(kNoMemory, -2, "The buffer could not grow for a chunk.")                            \
  X(kOverCeiling, -3, "A chunk would take the body past its ceiling; it was not kept.") \
  X(kStopped, -4, "A stop was requested after a chunk.")

// Results of setting up and reading a transfer.
#define CORVEL_TRANSFER_SETUP_RESULTS(X)                                                 \
  X(kDone, 0, "The setting was taken.")                                                 \
  X(kUrlSet, 1, "SetUrl copied the URL.")                                               \
  X(kNoUrlGiven, 0, "SetUrl was given a null URL; nothing changed.")                    \
  X(kNoBody, 1, "The body was null or empty; nothing changed.")                         \
  X(kBadHeader, -1, "A request header with a null or empty name or value; not added.")  \
  X(kHeaderCopied, 1, "The captured header value was copied with its terminator.")      \
  X(kNoHeader, 0, "No such captured value, or it does not fit the buffer.")             \
  X(kStopped, 1, "Stop has ended the worker, or there was none.")

// What the data requests' completion callback answers (the transfer ignores
// it).
#define CORVEL_CALLBACK_RESULTS(X)                                                  \
  X(kStored, 0, "The body was stored in the request, or there was nothing to store.") \
  X(kNotStored, -1, "The transfer failed or handed over a body that cannot be kept.") \
  X(kNoRequest, 1, "There was no request to store into.")

// Results of fetching the server stamp; the export passes a failure on as
// its own result.
#define CORVEL_STAMP_RESULTS(X)                                                        \
  X(kHeld, 0, "A stamp is held (this fetch's or another thread's).")                  \
  X(kNoAnswer, -1, "The stamp request did not end with HTTP 200.")                    \
  X(kNoStamp, -2, "The stamp answer held no stamp.")

// Results of the small readers and buffers inside the library.
#define CORVEL_HELPER_RESULTS(X)         \
  X(kOk, 0, "Done.")                     \
  X(kFailed, -1, "Unreadable input, or memory ran out.")

// Results of a user-key retrieval and of protecting the key.
#define CORVEL_KEY_STEP_RESULTS(X)                                              \
  X(kRetrieved, 1, "The key was retrieved and decoded.")                       \
  X(kNotRetrieved, 0, "An exchange failed its checks, or the key did not decode.") \
  X(kProtectFailed, -1, "The data-protection service failed.")                 \
  X(kProtectedTooLarge, -2, "The protected key is larger than its buffer.")

// Results of the push channel's manager and connection worker.
#define CORVEL_PUSH_STEP_RESULTS(X)                                                    \
  X(kDone, 0, "Done (the connection worker: a pass that may go on).")                  \
  X(kAlreadyDone, 1, "Nothing to do: the message identifiers were registered already.") \
  X(kStarted, 0, "The worker was asked to connect.")                                   \
  X(kAlreadyConnected, 1, "The worker is connected already.")                          \
  X(kConnectPending, 2, "A connect is requested or under way, or the worker has a thread.") \
  X(kStepFailed, -1, "The pass failed: no socket, or the connection was lost.")        \
  X(kThreadEnded, 1, "The exit code of a worker thread.")                              \
  X(kIncomplete, -1, "The frame is not complete yet.")

// Results of the socket layer: waits (0 ready, -2 time limit, -1 error),
// connects, and a name that does not resolve.
#define CORVEL_SOCKET_RESULTS(X)                                              \
  X(kReady, 0, "Ready, connected, or the connect is in progress.")          \
  X(kTimedOut, -2, "The time limit ran out.")                               \
  X(kFailed, -1, "The call failed; the reason is in the last socket error.")

#endif  // CORVEL_SUPPORT_RESULT_LIST_H_
