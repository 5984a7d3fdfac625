/* Starts a mirror, moves its window, and quits it, through the controller
 * library.
 *   move_mirror MIRROR_PATH [INSTANCE_ID]
 * Prints the block after the move and the mirror's exit code; exit status 0
 * when everything was acknowledged, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>

#include <skyglass/controller.h>

static int failed(const char* what, skyglass_status status) {
  fprintf(stderr, "move_mirror: %s: %s (status %d)\n", what, skyglass_controller_last_error(), (int)status);
  return 1;
}

int main(int argc, char** argv) {
  skyglass_controller_options options;
  skyglass_controller* controller = NULL;
  skyglass_block block;
  skyglass_status status;
  uint64_t round_trip_ns = 0;
  uint32_t exit_code = 0;
  int result = 1;

  if (argc < 2) {
    fprintf(stderr, "usage: move_mirror MIRROR_PATH [INSTANCE_ID]\n");
    return 2;
  }
  skyglass_controller_options_init(&options, argc > 2 ? atoi(argv[2]) : 7);
  options.x = 40;
  options.y = 50;
  options.width = 320;
  options.height = 200;

  /* The instance's objects and the single-instance mutex, then the mirror. */
  if ((status = skyglass_controller_create(&options, &controller)) != SKYGLASS_OK) return failed("create", status);
  if ((status = skyglass_controller_start_mirror(controller, argv[1], SKYGLASS_START_NO_DEBUG_FILE)) != SKYGLASS_OK) {
    failed("start", status);
  } else if ((status = skyglass_controller_wait_window(controller, 10000, NULL)) != SKYGLASS_OK) {
    failed("wait for the window", status);
  } else if ((status = skyglass_controller_move(controller, 100, 120, 5000, &round_trip_ns)) != SKYGLASS_OK) {
    failed("move", status);
  } else if ((status = skyglass_controller_read_block(controller, &block)) != SKYGLASS_OK) {
    failed("read the block", status);
  } else {
    printf("moved to %d,%d (%dx%d) in %.3f ms\n", (int)block.x, (int)block.y, (int)block.width, (int)block.height,
           (double)round_trip_ns / 1e6);
    /* Quit is acknowledged before the mirror ends. */
    if ((status = skyglass_controller_quit(controller, 5000, NULL)) != SKYGLASS_OK) {
      failed("quit", status);
    } else if ((status = skyglass_controller_wait_exit(controller, 5000, &exit_code)) != SKYGLASS_OK) {
      failed("wait for the exit", status);
    } else {
      printf("mirror exited with code %u\n", (unsigned)exit_code);
      result = block.x == 100 && block.y == 120 && exit_code == 0 ? 0 : 1;
    }
  }
  skyglass_controller_close(controller);
  return result;
}
