/*
 * Brings the recorder up in a fixed order: LED and UART, an optional firmware-update branch, front
 * camera power, system, encoder, then the record, event, playback and ISP set-up, each timed on
 * the console, and last AppStart.
 */
#include <cstdio>
#include <cstring>

#include "drvcap_main.h"
#include "encoder/encoder_manager.h"
#include "event/event_manager.h"
#include "io/hw_access.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "record/record_manager.h"
#include "system/system_manager.h"

int drvcap_main(int argc, char** argv) {
  // Red LED on while the system starts.
  _XAppIf_GPIO_SetDirection(4, 17, 1);
  _XAppIf_GPIO_Set(4, 17, 1);
  UART_Init();

  if (argc > 1) {
    std::printf("argc : %d, argv: %s\n", argc, argv[1]);
    // fw_up_MainBranch is declared noreturn, so with this argument none of the start-up below
    // runs.
    if (std::strcmp(argv[1], "fw_up") == 0) fw_up_MainBranch();
  }

  // Front camera: powered, held in reset.
  _XAppIf_GPIO_SetDirection(3, 21, 1);
  _XAppIf_GPIO_SetDirection(3, 14, 1);
  _XAppIf_GPIO_Set(3, 14, 0);
  _XAppIf_GPIO_Set(3, 21, 1);

  OpenSystem(argc, argv);
  OpenEncoder();

  // One measurement is open at a time, so these pairs must not nest.
  _XAppIf_Profiling_Start("Init Record Task");
  init_recoding();
  _XAppIf_Profiling_End();
  _XAppIf_Profiling_Start("Init Event manager Task.");
  init_event_manager();
  _XAppIf_Profiling_End();
  _XAppIf_Profiling_Start("Init Playback Task");
  init_playback_manager();
  _XAppIf_Profiling_End();
  _XAppIf_Profiling_Start("Init ISP");
  IspControlInit();
  _XAppIf_Profiling_End();

  AppStart();
}
