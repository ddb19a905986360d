// Board file-system paths the system names in more than one place.
// Keep board-path literals here (or as arguments of plat:: calls and of the
// shell-command client) so the host can map every one of them.
#pragma once

namespace board_paths {

// The board's file-system roots; everything else is outside the board.
inline constexpr const char* kRoots[] = {"/dev", "/nand1", "/mnt", "/tmpdir", "/proc", "/sys", "/fwup_tmp"};

inline constexpr const char* kMountRoot = "/mnt/";  // every card is mounted below it
inline constexpr const char* kSdMountPoint = "/mnt/SD0";
inline constexpr const char* kSdSystemDir = "/mnt/SD0/SYSTEM";  // the log folder
inline constexpr const char* kSdRunMarker = "/mnt/SD0/system_run";
// The card's recording folders and the folders beside them.
inline constexpr const char* kSdNormalDir = "/mnt/SD0/NORMAL";
inline constexpr const char* kSdEventDir = "/mnt/SD0/EVENT";
inline constexpr const char* kSdParkDir = "/mnt/SD0/PARK";
inline constexpr const char* kSdManualDir = "/mnt/SD0/MANUAL";
inline constexpr const char* kSdCaptureDir = "/mnt/SD0/CAPTURE";
inline constexpr const char* kSdWallpaperDir = "/mnt/SD0/WALLPAPER";
inline constexpr const char* kTmpDir = "/tmpdir";
inline constexpr const char* kBootEndMarker = "/tmpdir/bootend";
inline constexpr const char* kProcPartitions = "/proc/partitions";
// Where device nodes live: a node's path is this folder and its name.
inline constexpr const char* kDevDir = "/dev/";
// The SoC's clock control (the JPEG encoder's clock).
inline constexpr const char* kClockControlNode = "/dev/clockctrl";
// The camera capture nodes are this name and the node's number.
inline constexpr const char* kVideoNodePrefix = "/dev/video";
// The process folders: a descriptor's link is <this>/<pid>/fd/<fd>.
inline constexpr const char* kProcDir = "/proc";
// The card's file-system tools on the NAND.
inline constexpr const char* kDosfsckTool = "/nand1/dosfsck";
inline constexpr const char* kMkdosfsTool = "/nand1/mkdosfs";
// The voice prompts, one raw PCM file per prompt.
inline constexpr const char* kVoicePromptDir = "/nand1/data/audio/";
// The speaker amplifier's mute and volume controls.
inline constexpr const char* kSpeakerMuteControl = "/proc/asound/adda300_RHM";
inline constexpr const char* kSpeakerVolumeControl = "/proc/asound/adda300_SPV";

}  // namespace board_paths
