/* The Skyglass controller library: drives mirror instances from another
 * program. One controller handle stands for one instance: its section, its
 * two events, the single-instance mutex, and the mirror process when the
 * library started it or was told about it.
 *
 * ABI: C calling convention (__cdecl on 32-bit Windows), fixed-width types,
 * opaque handles, status codes with fixed values. Structures passed in
 * carry their own size in their first field, so that later versions can
 * add fields at the end. Text is UTF-8.
 *
 * Threads: every call may be made from any thread. Calls on one handle are
 * serialised by the library: commands sent from several threads of one
 * process go to the mirror one at a time, each waiting for its own
 * acknowledgement. skyglass_controller_close must be the last call on a
 * handle, made once no other thread uses it. The error text is kept per
 * thread.
 *
 * One instance has one controller at a time: the acknowledgement carries
 * nothing that says which command it answers, so commands that two handles
 * (or two processes) send to one instance may each take the other's
 * acknowledgement.
 *
 * Nothing in the library prints or ends the process. */
#ifndef SKYGLASS_CONTROLLER_H
#define SKYGLASS_CONTROLLER_H

#include <stdint.h>

#if defined(_WIN32)
#  define SKYGLASS_CALL __cdecl
#  if defined(SKYGLASS_CONTROLLER_STATIC)
#    define SKYGLASS_API
#  elif defined(SKYGLASS_CONTROLLER_BUILDING)
#    define SKYGLASS_API __declspec(dllexport)
#  else
#    define SKYGLASS_API __declspec(dllimport)
#  endif
#else
#  define SKYGLASS_CALL
#  define SKYGLASS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface: major * 10000 + minor * 100 + patch. */
#define SKYGLASS_CONTROLLER_VERSION 10000

typedef struct skyglass_controller skyglass_controller;

/* Every call returns one of these. */
typedef int32_t skyglass_status;
enum skyglass_status_code {
  SKYGLASS_OK = 0,
  SKYGLASS_ERROR_INVALID_ARGUMENT = 1, /* a null pointer, a path that cannot be quoted, ... */
  SKYGLASS_ERROR_SYSTEM = 2,           /* a system call failed; the text names it and its error code */
  SKYGLASS_ERROR_NOT_FOUND = 3,        /* the instance's objects do not exist (no such instance) */
  SKYGLASS_ERROR_TIMEOUT = 4,          /* no answer in time from a mirror that still runs, or whose process is unknown */
  SKYGLASS_ERROR_MIRROR_DEAD = 5,      /* the mirror process has ended */
  SKYGLASS_ERROR_NO_PROCESS = 6,       /* the call needs the mirror's process, and the controller does not know it */
  SKYGLASS_ERROR_BAD_STATE = 7,        /* e.g. a second mirror started on one handle */
  SKYGLASS_ERROR_NO_MEMORY = 8
};

/* The commands of the protocol. Any other code is acknowledged and does
 * nothing. */
enum skyglass_command {
  SKYGLASS_COMMAND_QUIT = 1,
  SKYGLASS_COMMAND_MOVE = 2,
  SKYGLASS_COMMAND_RESIZE = 3,
  SKYGLASS_COMMAND_SHOW = 4
};

/* How skyglass_controller_create makes an instance's objects. Fill it with
 * skyglass_controller_options_init before changing fields. */
typedef struct skyglass_controller_options {
  uint32_t size;          /* sizeof(skyglass_controller_options) */
  int32_t instance_id;    /* 0 is the instance whose section the mirror makes itself */
  uint32_t section_size;  /* bytes of a non-zero instance's section (default 32); the system
                             rounds it up to a page */
  int32_t x, y;           /* the initial rectangle of a non-zero instance */
  int32_t width, height;  /* (default 300, 300, 640 by 480) */
  uint32_t flags;         /* SKYGLASS_CREATE_* */
} skyglass_controller_options;

/* Leave out one of the events (for trying a mirror without it). */
#define SKYGLASS_CREATE_NO_NEW_COMMAND_EVENT 0x1u
#define SKYGLASS_CREATE_NO_READY_EVENT 0x2u

/* Flags of skyglass_controller_start_mirror. */
#define SKYGLASS_START_NO_DEBUG_FILE 0x1u /* pass /nodebugfile */

/* The control block as read field by field. */
typedef struct skyglass_block {
  int32_t x, y, width, height;
  uint32_t hwnd;
  int32_t command, param1, param2;
} skyglass_block;

/* The version of the library loaded (SKYGLASS_CONTROLLER_VERSION of its
 * build). */
SKYGLASS_API uint32_t SKYGLASS_CALL skyglass_controller_version(void);

/* The text of the last failure on the calling thread ("" after none). Valid
 * until the thread's next call into the library. */
SKYGLASS_API const char* SKYGLASS_CALL skyglass_controller_last_error(void);

/* Default options for an instance. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_options_init(skyglass_controller_options* options,
                                                                           int32_t instance_id);

/* Takes the single-instance mutex (the mirrors of this user live while some
 * controller holds it) and creates the instance's objects: for a non-zero
 * instance its section, filled with the initial rectangle unless it existed
 * already; for every instance its two auto-reset events. Instance 0's
 * section is made by its mirror and mapped once it exists. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_create(const skyglass_controller_options* options,
                                                                     skyglass_controller** controller);

/* Opens the objects of an instance that another controller made, without
 * taking the single-instance mutex: the mirror lives as long as its own
 * controller wants. SKYGLASS_ERROR_NOT_FOUND when the instance has no
 * events or section. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_attach(int32_t instance_id,
                                                                     skyglass_controller** controller);

/* Starts the mirror program at `path` (UTF-8) for the instance, with
 * "/id N" and the flags' options. Paths containing a double quote are
 * refused (SKYGLASS_ERROR_INVALID_ARGUMENT): a command line cannot quote
 * them, and no Windows file name contains one. The library then knows the
 * process: a mirror that dies is reported as SKYGLASS_ERROR_MIRROR_DEAD. A
 * caller that starts the mirror itself skips this call.
 *
 * The block's window handle is cleared first, so that
 * skyglass_controller_wait_window waits for this mirror's window, not for a
 * handle that an ended mirror left. While a running mirror's window is
 * published for the instance, the start is refused
 * (SKYGLASS_ERROR_BAD_STATE): two mirrors of one instance would each take
 * some of its commands. On failure no mirror runs. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_start_mirror(skyglass_controller* controller,
                                                                           const char* path, uint32_t flags);

/* The id of the mirror process the library started. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_process_id(skyglass_controller* controller,
                                                                         uint32_t* process_id);

/* The process handle of the mirror the library started, owned by the
 * controller and valid until close. It is a Windows HANDLE; on other
 * systems only code linked with the same Win32 layer (the static library)
 * can use it. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_process_handle(skyglass_controller* controller,
                                                                             void** process);

/* Waits until the control block exists (instance 0's section is made by its
 * mirror) and is mapped. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_wait_block(skyglass_controller* controller,
                                                                         uint32_t timeout_ms);

/* Waits until the mirror has published its window handle (non-zero);
 * *hwnd receives it (may be null). */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_wait_window(skyglass_controller* controller,
                                                                          uint32_t timeout_ms, uint32_t* hwnd);

/* Sends a command: writes param1, param2 and command, sets the new-command
 * event and waits up to timeout_ms for the ready-for-command event.
 * *round_trip_ns (may be null) receives the time from the set to the
 * acknowledgement. One command at a time per handle; other threads wait
 * their turn (their waiting is not part of their time-out).
 *
 * A command that times out stays outstanding: the mirror may still carry it
 * out and acknowledge it late. The next command on the handle first waits,
 * within its own time-out, for that acknowledgement, and is written only
 * once it has come; otherwise it is not sent and returns
 * SKYGLASS_ERROR_TIMEOUT as well. So a command returns SKYGLASS_OK only for
 * its own acknowledgement. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_send(skyglass_controller* controller, int32_t command,
                                                                   int32_t param1, int32_t param2,
                                                                   uint32_t timeout_ms, uint64_t* round_trip_ns);
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_move(skyglass_controller* controller, int32_t x,
                                                                   int32_t y, uint32_t timeout_ms,
                                                                   uint64_t* round_trip_ns);
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_resize(skyglass_controller* controller, int32_t width,
                                                                     int32_t height, uint32_t timeout_ms,
                                                                     uint64_t* round_trip_ns);
/* `show` is param1: its first byte decides (non-zero shows). */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_show(skyglass_controller* controller, int32_t show,
                                                                   uint32_t timeout_ms, uint64_t* round_trip_ns);
/* Acknowledged before the mirror exits. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_quit(skyglass_controller* controller,
                                                                   uint32_t timeout_ms, uint64_t* round_trip_ns);

/* Writes a command and sets the new-command event without waiting for the
 * acknowledgement, which stays outstanding as a timed-out command's does:
 * the next command first waits for it. For trying a mirror with commands in
 * flight, not for ordinary use: a post over a command still in flight
 * rewrites that command's fields, and signals in quick succession may be
 * taken as one (both events let one wait through per set, and a set of a set
 * event changes nothing), so several posts may be acknowledged once. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_post(skyglass_controller* controller, int32_t command,
                                                                   int32_t param1, int32_t param2);

/* Reads the control block field by field. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_read_block(skyglass_controller* controller,
                                                                         skyglass_block* block);

/* The address of the mapped control block, valid until close. The mirror
 * reads and writes it without a lock: access it only as aligned 32-bit
 * fields, one at a time. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_block_address(skyglass_controller* controller,
                                                                            void** block);

/* Closes this handle's single-instance mutex. Once no controller holds it,
 * every mirror of the user ends within about a second. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_release_mutex(skyglass_controller* controller);

/* Waits for the mirror process to end; *exit_code (may be null) receives its
 * exit code. SKYGLASS_ERROR_NO_PROCESS when the process is unknown. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_wait_exit(skyglass_controller* controller,
                                                                        uint32_t timeout_ms, uint32_t* exit_code);

/* Closes every object of the handle (the mirror keeps running until its
 * watchdog misses the mutex) and frees it. A null handle is accepted. */
SKYGLASS_API skyglass_status SKYGLASS_CALL skyglass_controller_close(skyglass_controller* controller);

#ifdef __cplusplus
}
#endif

#endif /* SKYGLASS_CONTROLLER_H */
