// The record manager: the recording state of the recorder. Its thread takes
// the record commands 600-605 from the system message queue, opens and
// closes files through the installed writer set and creates the normal and
// the event reader of the encoder stream queue; two recording threads move
// the frames from those readers to the writers.
//
// The status word is shared by every thread; it changes only through
// atomic read-modify-write operations.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "encoder/encoder_audio.h"
#include "uapi/qv_stream.h"

// ---- status word ------------------------------------------------------------------
constexpr uint32_t RECORD_STATUS_NORMAL = 0x00000001;       // the normal thread writes the normal file
constexpr uint32_t RECORD_STATUS_EVENT = 0x00000002;        // an event file is open and being written
constexpr uint32_t RECORD_STATUS_EVENT_FLUSH = 0x00000010;  // the event file's post-event part is being written
constexpr uint32_t RECORD_MODE_NORMAL = 0x10000000;         // driving mode
constexpr uint32_t RECORD_MODE_PARKING = 0x20000000;        // parking mode
constexpr uint32_t RECORD_MODE_MASK = 0x30000000;
constexpr uint32_t RECORD_STATE_MASK = 0x0FFFFFFF;

// ---- record commands (destination MSGTYPE_RECORD_MANAGER, argument in arg2) -----------
enum record_msg_id : int32_t {
  MSG_RECORD_READY = 600,        // acknowledged
  MSG_RECORD_EVENT_START = 601,  // never acknowledged
  MSG_RECORD_EVENT_STOP = 602,   // non-zero: end now; 0: at the event end time; acknowledged
  MSG_RECORD_CHANGE_MODE = 603,  // RECORD_MODE_PARKING or RECORD_MODE_NORMAL; acknowledged
  MSG_RECORD_CLOSE = 604,        // acknowledged
  MSG_RECORD_EXIT = 605,         // never acknowledged
};

// The audio capture thread's commands (MSG_AUDIO_REC_START, MSG_AUDIO_REC_STOP)
// come from encoder/encoder_audio.h.

// ---- writer sets ----------------------------------------------------------------------
// The two initialisers and the seven slots of one writer set. No result is
// looked at; a slot may be called while its file is not open.
struct record_writer_set_t {
  int (*init)(void);
  int (*event_init)(void);
  int (*msg_open)(void);
  int (*msg_close)(void);
  int (*data)(qv_fsh_t fsh, uint8_t* record);
  int (*event_msg_open)(void);
  int (*event_msg_close)(void);
  int (*event_data)(qv_fsh_t fsh, uint8_t* record);
  int (*event_set_path)(uint32_t event_bits);
};

// The set of a record file-type setting: 0 the AV2 writers, any other value
// the two-camera AVI writers.
record_writer_set_t record_writer_set(uint32_t file_type);

// ---- state ----------------------------------------------------------------------------
struct record_manager_t {
  pthread_t manager_thread;
  pthread_t normal_thread;
  int normal_thread_result;
  pthread_t event_thread;
  int event_thread_result;
  std::atomic<int> normal_pop_id;  // -1 while there is no reader
  std::atomic<int> event_pop_id;
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> event_end_time;  // seconds, the clock of qv_fsh_t.time
  uint32_t record_mode;                  // bit 0: record continuously in normal mode
  std::atomic<uint32_t> record_audio;    // 1: the microphone is recorded
  uint32_t sub_stream;                   // 0 main streams, 1 normal files from the sub-streams, 2 event files take all
  uint32_t file_type;                    // 0 AV2, other AVI
  // The writer set's slots.
  int (*msg_open)(void);
  int (*msg_close)(void);
  int (*data)(qv_fsh_t fsh, uint8_t* record);
  int (*event_msg_open)(void);
  int (*event_msg_close)(void);
  int (*event_data)(qv_fsh_t fsh, uint8_t* record);
  int (*event_set_path)(uint32_t event_bits);
};

// Empty until init_recoding, and when the manager thread could not start.
extern record_manager_t* record_manager;

// ---- start-up ------------------------------------------------------------------------
// Reads the settings, starts the audio capture by the record-audio setting,
// installs the writer set of the file-type setting and starts the manager
// and the two recording threads. 1.
int init_recoding(void);
// The same with the given writer set in place of the configured one.
int init_recoding_with(const record_writer_set_t& set);
// Ends the three threads (605 to the manager, die to the recording threads),
// waits for them and releases the record. 1.
int deinit_recoding(void);

// ---- queries and small operations (0 or nothing without record_manager) ----------------------
uint32_t is_recording(void);             // status & 0x0FFFFFFF
uint32_t _XApp_IsRecording(void);        // the same
uint32_t XApp_GetRecordMode(void);       // the whole status word
uint32_t get_record_system_mode(void);   // status & 0x30000000
uint32_t is_record_status_always(void);  // status & 1
uint32_t is_record_status_event(void);   // status & 2
int RecordGetReadyStatus(void);          // 1 when the status is positive as a signed value
int is_recording_ready(void);            // 1 when record_manager exists
uint32_t get_record_mode(void);
uint32_t get_record_voice_mode(void);
uint32_t Is_ParkingMode(void);  // (status & 1) xor 1
uint32_t _XApp_GetRecordThreadStatus(void);
// Clears the status and switches the record LED off: 1; -1 without
// record_manager.
int is_not_record_parking_mode(void);
// Starts (on) or stops the audio capture and stores the setting; on.
int set_record_voice_mode(int on);
int _XAppIf_Set_RecordVoiceOnOff(int on);
int __check_record_mode(void);        // 0
int send_record_change_mode(void);    // 1
int send_record_close_msg(void);      // 1
void toggle_voice_record_mode(void);  // nothing

// ---- diagnostics -----------------------------------------------------------------------
void dump_fsh(const qv_fsh_t* fsh, const char* tag);
void dump_fsh_gps(const qv_fsh_t* fsh, const char* tag);
void dump_fsh_gsensor(const qv_fsh_t* fsh, const char* tag);
void dump_sps_pps(const qv_fsh_t* fsh, const uint8_t* data, const char* tag);
void dump_capture_gap(const qv_fsh_t* fsh);
