/* A program with functions named as Win32 calls are (as a program that has
 * nothing to do with Win32 may well have), linked with the static
 * controller library: it links, its own functions are the ones it calls,
 * and the library keeps to its own.
 *   own_win32_names [INSTANCE_ID]
 * Exit status 0 when all of that holds. */
#include <stdio.h>
#include <stdlib.h>

#include <skyglass/controller.h>

static unsigned sleeps;

void Sleep(unsigned milliseconds) {
  (void)milliseconds;
  ++sleeps;
}

unsigned GetLastError(void) { return 12345u; }

int main(int argc, char** argv) {
  skyglass_controller_options options;
  skyglass_controller* controller = NULL;
  skyglass_status status;
  int result = 0;

  skyglass_controller_options_init(&options, argc > 1 ? atoi(argv[1]) : 31);
  if ((status = skyglass_controller_create(&options, &controller)) != SKYGLASS_OK) {
    fprintf(stderr, "own_win32_names: create: %s (status %d)\n", skyglass_controller_last_error(), (int)status);
    return 1;
  }
  /* No mirror: the library polls for the window, sleeping between looks. */
  status = skyglass_controller_wait_window(controller, 50, NULL);
  if (status != SKYGLASS_ERROR_TIMEOUT) {
    fprintf(stderr, "own_win32_names: waiting for no window gave status %d\n", (int)status);
    result = 1;
  }
  Sleep(1);
  if (sleeps != 1 || GetLastError() != 12345u) {
    fprintf(stderr, "own_win32_names: %u calls reached this program's Sleep, 1 expected\n", sleeps);
    result = 1;
  }
  skyglass_controller_close(controller);
  if (result == 0) printf("own Win32 names kept\n");
  return result;
}
