/*
 * Runs the card's life from start-up to shutdown. init_disk_manager allocates the shared block,
 * checks and mounts the card, carries out a format the check may have queued, and only then starts
 * the thread. Each turn of the thread takes at most one command from the queue and then looks at
 * the card's state. The atomic status in the block is what other code reads, through the small
 * query functions at the end. A card put in or pulled out while running leads to a system reset,
 * not to a new mount.
 */
#include "disk/disk_manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "disk/disk_card.h"
#include "disk/disk_integrity.h"
#include "disk/disk_quota.h"
#include "encoder/encoder_manager.h"
#include "hal/quince/hal_pmic.h"
#include "io/func_file.h"
#include "not_yet_built.h"
#include "plat/board_paths.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"
#include "system/voice_prompt.h"

// Null while there is no manager, which status() reports as NO_DISK. The pointer itself is not
// atomic: it is set before the thread is created and cleared at shutdown after the join.
disk_manager_t* disk_manager = nullptr;
std::atomic<int32_t> neededformat{0};
// The format request word: DiskFormatAndRestart sets it and format_card clears it. While it is
// set, XAppIf_IN_GetStatus_SdCard reports 2.
std::atomic<int32_t> Diskmanager_SDFormat_StartAck{0};

namespace {

// The turn counts below are multiples of this: 11 turns are about 5.5 s, 20 about 10 s and 12
// about 6 s, plus the time the work of each turn takes.
constexpr int kTurnMs = 500;
constexpr int kWarnEveryTurns = 11;     // card-error prompt for a card that cannot be used
constexpr int kNoCardPromptTurns = 20;  // no-card prompt
constexpr int kCleanupEveryTurns = 12;  // periodic clean-up
constexpr int kCloseWaitPolls = 150;    // of 100 ms
constexpr int kUnmountRounds = 4;
constexpr int kSmallCardMaxGib = 6;
// Must agree with the cluster limits in the integrity check, 32 x 512 = 16384 and 128 x 512 =
// 65536 bytes, or a new card would be sent back for formatting.
constexpr int kSmallCardSectors = 32, kLargeCardSectors = 128;
constexpr int kSectorBytes = 512;

// Prompts.
constexpr int kPromptNoCard = 1601;
constexpr int kPromptFormat = 1616;
constexpr int kPromptCardError = 1632;

// Turn counts of the disk thread.
int g_no_disk_turns = 0;
// The four counters are plain ints: init_disk_manager resets them before the thread exists, and
// after that only the thread counts.
int g_too_small_turns = 0;
int g_need_format_turns = 0;
int g_cleanup_turns = 0;

int32_t status() { return disk_manager ? disk_manager->status.load() : NO_DISK; }

void request_reset() { send_power_off_msg(1); }

// The card-error prompt on every kWarnEveryTurns-th turn of count.
void warn_card_error(int* count) {
  // The count rises first, so the prompt comes on turns 11, 22, 33 and not at once. It keeps
  // rising while menu_format_set_flag silences the prompt.
  if (++*count % kWarnEveryTurns != 0) return;
  if (!menu_format_set_flag) play_audio_notify(kPromptCardError, 0);
}

bool make_folders() {
  // The call stands before "&& ok" so that a folder that fails does not stop the others from being
  // tried.
  bool ok = true;
  for (const char* dir : {board_paths::kSdNormalDir, board_paths::kSdEventDir, board_paths::kSdParkDir,
                          board_paths::kSdManualDir, board_paths::kSdCaptureDir, board_paths::kSdSystemDir})
    ok = DiskManagerCheckPath(dir) == 1 && ok;
  return ok;
}

// Moves the status out of DISK_FORMATTING; left there, format_card would turn down the next
// request.
void format_failed(const char* why) {
  std::printf("%s::%d >>ERROR FORMAT FAIL!!! (%s)\n", __func__, __LINE__, why);
  disk_manager_set_status(DISK_NEED_FORMAT);
}

// MSG_DISK_FORMAT: the card gets a new file system, its folders, and the
// flag files and log saved before.
void format_card() {
  if (status() == DISK_FORMATTING) {
    std::printf("%s::%d >>DISK FORMAT has been started!\n", __func__, __LINE__);
    return;
  }
  std::printf("%s::%d >>MSG_DISK_FORMAT\n", __func__, __LINE__);
  disk_manager_set_status(DISK_FORMATTING);
  play_audio_notify(kPromptFormat, 0);
  // Has to come before the unmount and the new file system, since both take the files on the card
  // out of reach. XApp_FuncFile_TmpToRestore puts them back further down.
  XApp_FuncFile_BackupToTmp();
  // Cleared only after the status is DISK_FORMATTING. Both read as 2 to the user interface, so it
  // sees no gap; in the other order, a card that was ready could read 0 for a moment and end the
  // wait in DiskFormatAndRestart.
  Diskmanager_SDFormat_StartAck = 0;

  // Rounds 0 to 2 each try to unmount. If the device is still listed in round 3, the format is
  // given up and a reset is asked for.
  for (int round = 0; DiskManagerGetMountedDevInfo(DEVICE_NAME_SD); ++round) {
    if (round == kUnmountRounds - 1) {
      std::printf("%s::%d >>ERROR FORMAT FAIL!!!\n", __func__, __LINE__);
      SystemMsg m{MSGTYPE_MAIN, MSG_POWER_RESET, 0, 0};
      if (SystemMsgQueueSend(&m) != 0) std::printf("%s:%d::msgsnd error : \n", __FILE__, __LINE__);
      return;
    }
    SYSTEM_RUN("sync");
    DiskManagerUmountDir(board_paths::kSdMountPoint);
    std::printf("%s::%d >>FORMAT:: Disk is still mounted! try umount again!!\n", __func__, __LINE__);
    // The lazy form detaches the mount point even while files on it are open, where the plain
    // unmount fails.
    SYSTEM_RUN("umount -l /mnt/SD0");
  }

  const int gib = DiskCheckSdDiskSize();
  if (gib == 0) {
    std::printf("%s::%d >>ERROR FORMAT FAIL!!! (card size reads 0 GiB)\n", __func__, __LINE__);
    disk_manager_set_status(DISK_TOO_SMALL);
    return;
  }
  const int sectors = gib <= kSmallCardMaxGib ? kSmallCardSectors : kLargeCardSectors;
  char command[SYSTEM_COMMAND_SIZE];
  const int n = std::snprintf(command, sizeof command, "%s -v -I -n %s -s%d %s", board_paths::kMkdosfsTool,
                              XApp_GetModel_SDVolName_pStr(), sectors, DEVICE_NAME_SD);
  // The last exit before the card is overwritten: a missing or unusable name, or a command cut
  // short by the buffer, ends here with the old file system still in place.
  if (!disk_device_name_valid(g_SDCARD_DEV_NAME) || n < 0 || static_cast<size_t>(n) >= sizeof command) {
    format_failed("no usable card device");
    return;
  }
  unsigned char before[DISK_BOOT_SECTOR_BYTES], after[DISK_BOOT_SECTOR_BYTES];
  // The result is not tested: a failed read leaves zeros, and a real boot sector afterwards then
  // counts as new.
  disk_read_boot_sector(DEVICE_NAME_SD, before);
  std::printf("============================================================\nFORMAT : %s\n"
              "============================================================\n",
              command);
  SYSTEM_RUN(command);

  // The runner does not report the tool's status: the card itself says
  // whether the format took. A new file system has the cluster size asked
  // and a boot sector of its own (a new volume serial at the least).
  const bool written = disk_read_boot_sector(DEVICE_NAME_SD, after) == sizeof after &&
                       std::memcmp(before, after, sizeof after) != 0;
  const int cluster = DiskManagerGetClusterSize(DEVICE_NAME_SD);
  // Both signs are needed. An old file system may already have the cluster size asked for, and a
  // changed sector alone does not show that the size is right.
  if (!written || cluster != sectors * kSectorBytes) {
    std::printf("%s::%d >> %s, cluster size %d (%d asked)\n", __func__, __LINE__,
                written ? "new boot sector" : "boot sector unchanged", cluster, sectors * kSectorBytes);
    format_failed("no new file system");
    return;
  }
  if (!DiskManagerGetMountedDiskInfo(board_paths::kSdMountPoint) &&
      mount_disk(DEVICE_NAME_SD, board_paths::kSdMountPoint, 0, DISK_FS_VFAT) != 1) {
    format_failed("mount");
    return;
  }
  // The result is held back until the restore has run, so the saved files return to the card even
  // when a folder could not be made.
  const bool folders = make_folders();
  XApp_FuncFile_TmpToRestore();
  if (!folders) {
    format_failed("folders");
    return;
  }
  _XApp_FormatChkMarking_Set(0);
  msleep(100);
  std::printf("%s::%d >>FORMAT DONE!\n", __func__, __LINE__);
  // The shares apply to the new card as they would at its insertion.
  _XApp_SetRecordFolderSizeRatioSet_Apply();
  // Set last, because the code 0 that follows from it lets DiskFormatAndRestart go on to the
  // restart; files, folders and shares are in place by then.
  disk_manager_set_status(DISK_READY);
}

// The check queues a format for an empty card whose clusters are too
// small. It runs here, before start-up hears that the disk manager is up,
// so that the new card is ready when the first recording is asked for.
void format_asked_by_the_check() {
  SystemMsg m;
  if (SystemMsgQueueRcv(&m, MSGTYPE_DISK_MANAGER, 1) <= 0) return;
  // The queue hands over whichever disk command is waiting, so another one may come out here.
  if (m.cmd != MSG_DISK_FORMAT) {
    // Not ours: left for the thread.
    if (SystemMsgQueueSend(&m) != 0) std::printf("%s:%d::msgsnd error : \n", __FILE__, __LINE__);
    return;
  }
  format_card();
}

// Acts on one command; true for the close command.
bool handle(const SystemMsg& m) {
  switch (m.cmd) {
    case MSG_SDCARD_INSERT_AFTER_INIT:
      DiskInsert_Reboot_F = 1;
      disk_manager_set_status(DISK_REBOOTING);
      std::printf("%s::%d >>\033[1;32m MSG_SDCARD_INSERT_AFTER_INIT \033[0m\n", __func__, __LINE__);
      request_reset();
      break;
    case MSG_SDCARD_EJECT:
      // Shared with one_turn: whichever notices the removal first sets the flag, and the other
      // then asks for no second reset.
      if (!DiskEject_Reboot_F) {
        std::printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", __func__, __LINE__);
        DiskEject_Reboot_F = 1;
        disk_manager_set_status(DISK_REBOOTING);
        request_reset();
      }
      break;
    case MSG_DISK_FORMAT:
      format_card();
      break;
    case MSG_DISK_MAN_CLOSE:
      std::printf("%s::%d >>MSG_DISK_MAN_CLOSE\n", __func__, __LINE__);
      // Releases the caller waiting in send_disk_man_close_msg. The thread itself still finishes
      // its current turn after this.
      _XApp_MsgAckSet(MSG_DISK_MAN_CLOSE, MSG_ACK_DONE);
      return true;
    default:
      break;
  }
  return false;
}

void one_turn() {
  // A value of 1 is handled as a removed card. NO_DISK is left out so that a start without a card
  // does not reset the system over and over.
  if (hal_pmic_get_sdcard_info() == 1 && status() != NO_DISK && !DiskEject_Reboot_F) {
    // Comes before the reset request, so that the encoder is told to close first.
    CloseEncoder();
    std::printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", __func__, __LINE__);
    DiskEject_Reboot_F = 1;
    disk_manager_set_status(DISK_REBOOTING);
    request_reset();
  }

  // Read again, since the block above may just have changed it to DISK_REBOOTING.
  switch (status()) {
    case DISK_TOO_SMALL:
      warn_card_error(&g_too_small_turns);
      break;
    case DISK_NEED_FORMAT:
      warn_card_error(&g_need_format_turns);
      // Equality and not a remainder: the flag is raised by this count once, on turn 11, while the
      // prompt goes on repeating.
      if (g_need_format_turns == kWarnEveryTurns) neededformat = 1;
      break;
    case NO_DISK:
      // A card has appeared since start-up. It is not mounted here: the thread sends itself the
      // insert command, and handle asks for the reset on a following turn.
      if (DiskManagerGetSDcardDevName(g_SDCARD_DEV_NAME, sizeof g_SDCARD_DEV_NAME) == 0 &&
          disk_detection(g_SDCARD_DEV_NAME)) {
        SystemMsg m{MSGTYPE_DISK_MANAGER, MSG_SDCARD_INSERT_AFTER_INIT, 0, 0};
        if (SystemMsgQueueSend(&m) != 0) std::printf("%s:%d::msgsnd error : \n", __FILE__, __LINE__);
      } else if (g_no_disk_turns++ % kNoCardPromptTurns == 0) {
        // The count is tested before it rises, so the prompt comes on the first turn without a
        // card and then on every 20th.
        play_audio_notify(kPromptNoCard, 1);
      }
      break;
    default:
      if (++g_cleanup_turns % kCleanupEveryTurns == 0) DiskManagerGarbageCollection(0);
      break;
  }
}

void* t_disk_manager(void*) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %d <<<<<<<<<<<<<<\n", __FILE__, __func__,
              static_cast<int>(::syscall(SYS_gettid)));
  std::printf("Start t_disk_manager() :: status:%#x\n", static_cast<unsigned>(status()));
  XApp_ThreadStatus_SetSta(THREAD_ID_DISK_MANAGER, 1);
  bool closing = false;
  while (!closing && XApp_ThreadStatus_GetCmd(THREAD_ID_DISK_MANAGER) != THREAD_CMD_DIE) {
    SystemMsg m;
    // One command per turn. Even the close command lets one_turn and the pause below run once more
    // before the loop ends.
    if (SystemMsgQueueRcv(&m, MSGTYPE_DISK_MANAGER, 1) > 0) closing = handle(m);
    one_turn();
    msleep(kTurnMs);
  }
  // The block is still there, because deinit_disk_manager joins this thread before freeing it.
  disk_manager->status = NO_DISK;
  XApp_ThreadStatus_SetSta(THREAD_ID_DISK_MANAGER, 0);
  return nullptr;
}

}  // namespace

// Does nothing without a manager, so callers need not test for one. DISK_NEED_FORMAT also raises
// neededformat, whichever step reported it.
void disk_manager_set_status(int32_t s) {
  if (!disk_manager) return;
  disk_manager->status = s;
  if (s == DISK_NEED_FORMAT) neededformat = 1;
}

// ---- life cycle ------------------------------------------------------------------------

int init_disk_manager(void) {
  void* block = qva_malloc_alloc(sizeof(disk_manager_t), __FILE__, __LINE__);
  if (!block) {
    std::printf("%s:%d::\033[1;31m init_disk_manager() FAIL!!\033[0m\n", __FILE__, __LINE__);
    return 0;
  }
  // Built in place in memory from qva_malloc_alloc, so it has to be ended by an explicit
  // destructor call and qva_malloc_free, not by delete.
  auto* dm = new (block) disk_manager_t;
  g_no_disk_turns = g_too_small_turns = g_need_format_turns = g_cleanup_turns = 0;
  // Published before the card is looked at, since disk_manager_set_status writes through this
  // pointer and would drop the result of the check otherwise.
  disk_manager = dm;
  // Throws out old commands. It must stay ahead of the check, which may queue a format that a
  // later reset would lose.
  SystemMsgQueueReset(MSGTYPE_DISK_MANAGER);
  // The requested shares apply from the start, whatever way the card
  // becomes ready.
  _XApp_SetRecordFolderSizeRatioSet_Apply();

  if (disk_detection(g_SDCARD_DEV_NAME)) {
    if (DiskManagerInsertProc())
      std::printf("\033[1;33m FIRST SD CARD INSERT OK !! \033[0m\n");
    else
      std::printf("%s::%d \033[1;31m >>MSG_SDCARD_INSERT :: FAIL!! PLEASE CHECK DISK!!!!!!!!!!! \033[0m\n", __func__,
                  __LINE__);
  } else {
    std::printf("\033[1;31m FIRST SD CARD NOT FOUND!! (%s)\033[0m\n", g_SDCARD_DEV_NAME);
    play_audio_notify(kPromptNoCard, 1);
  }
  format_asked_by_the_check();

  // Clears a command left from an earlier run; a remaining THREAD_CMD_DIE would end the new thread
  // before its first turn.
  XApp_ThreadStatus_SetCmd(THREAD_ID_DISK_MANAGER, 0);
  dm->thread_result = pthread_create(&dm->thread, nullptr, t_disk_manager, nullptr);
  if (dm->thread_result != 0) {
    // Copied because dm is freed before the return.
    const int r = dm->thread_result;
    std::printf("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", __FILE__, __LINE__);
    disk_manager = nullptr;
    dm->~disk_manager_t();
    qva_malloc_free(dm, __FILE__, __LINE__);
    return r;
  }
  return 1;
}

void deinit_disk_manager(void) {
  disk_manager_t* dm = disk_manager;
  if (!dm) return;
  // Joined only if the thread was really created; otherwise dm->thread holds no valid handle.
  if (dm->thread_result == 0) {
    XApp_ThreadStatus_SetCmd(THREAD_ID_DISK_MANAGER, THREAD_CMD_DIE);
    pthread_join(dm->thread, nullptr);
    XApp_ThreadStatus_SetCmd(THREAD_ID_DISK_MANAGER, 0);
  }
  // Cleared after the join, since the thread writes its last status through this pointer.
  disk_manager = nullptr;
  dm->~disk_manager_t();
  qva_malloc_free(dm, __FILE__, __LINE__);
}

int DiskManagerInsertProc(void) {
  std::printf("========== \033[1;33m DISK TRACE #1  \033[0m ===========\n");
  // The check's result becomes the status, so after a failure it keeps the reason, such as
  // DISK_TOO_SMALL, for the prompts in one_turn. DISK_CHECK_OK is only a step on the way to
  // DISK_READY.
  disk_manager_set_status(DiskCheckIntegrity());
  if (status() != DISK_CHECK_OK) {
    std::printf("..................[%s:%d] failed disk .....................\n", __func__, __LINE__);
    return 0;
  }
  std::printf("========== \033[1;33m DISK TRACE #2  \033[0m ===========\n");
  // The check may have left the card mounted already, for example after DiskRunFSCK.
  if (!DiskManagerGetMountedDiskInfo(board_paths::kSdMountPoint) &&
      mount_disk(DEVICE_NAME_SD, board_paths::kSdMountPoint, 0, DISK_FS_VFAT) != 1) {
    std::printf("..................[%s:%d] mount failed disk .....................\n", __func__, __LINE__);
    return 0;
  }
  std::printf("========== \033[1;33m DISK TRACE #3  \033[0m ===========\n");
  // Insertion passes 1 where the periodic clean-up passes 0, and only here is the result looked
  // at: anything but 0 marks the card for formatting.
  if (DiskManagerGarbageCollection(1) != 0) {
    disk_manager_set_status(DISK_NEED_FORMAT);
    std::printf("..................[%s:%d] Garbage Colletion failed disk .....................\n", __func__,
                __LINE__);
    return 0;
  }
  disk_manager_set_status(DISK_READY);
  std::printf("%s::%d >>disk_manager->status = %d\n", __func__, __LINE__, status());
  return 1;
}

// ---- commands ----------------------------------------------------------------------------

int send_disk_format_msg(void) {
  SystemMsg m{MSGTYPE_DISK_MANAGER, MSG_DISK_FORMAT, 0, 0};
  if (SystemMsgQueueSend(&m) != 0) std::fprintf(stderr, "%s:%d::msgsnd error : \n", __FILE__, __LINE__);
  return 1;
}

// Returns 1 once the thread has acknowledged, 2 when the command could not be sent or no answer
// came within 150 pauses of 100 ms, about 15 s.
int send_disk_man_close_msg(void) {
  _XApp_SendDiskManMsg(MSG_DISK_MAN_CLOSE, 0);
  for (int poll = 0;; ++poll) {
    const uint32_t ack = _XApp_MsgAckGet(MSG_DISK_MAN_CLOSE);
    if (ack == MSG_ACK_DONE) return 1;
    if (ack == MSG_ACK_FAILED) break;  // the command never went out
    if (poll == kCloseWaitPolls) {
      std::printf("### FATAL ERROR!! (timeout) %s::%d \n", __func__, __LINE__);
      break;
    }
    msleep(100);
    std::printf("Wait For Close DiskManager..\n");
  }
  return 2;
}

// ---- status ----------------------------------------------------------------------------

int GetSdcardStatus(void) { return status(); }

int disk_ready_check(void) { return status() == DISK_READY ? 1 : 0; }

int disk_need_format(void) { return status() == DISK_NEED_FORMAT ? 1 : 0; }

// Turns the status into the codes of the user interface. Only 0 ends the wait in
// DiskFormatAndRestart, so after a failed format, which reads 4 or 5, it goes on until its
// stopping callback ends it.
int _XAppIf_IN_GetStatus_SdCard(void) {
  if (!disk_manager) return 1;
  switch (status()) {
    case NO_DISK: return 1;
    case DISK_TOO_SMALL: return 5;
    case DISK_NEED_FORMAT: return 4;
    case DISK_CHECK_OK: return 3;
    case DISK_FORMATTING: return 2;
    case DISK_READY: return 0;
    // DISK_REBOOTING ends up here.
    default: return 10;
  }
}
