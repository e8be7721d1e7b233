/*
 * Turns the bare number of a message into a name that people can read, and words the debug line
 * for messages a handler does not know. Because one number stands for different things on
 * different channels, naming takes two steps: GetMessageChannel works out the channel from the two
 * module ids and, where these do not settle it, from the message id; GetMessageName then looks up
 * the pair of id and channel. Both steps draw on one constant table, which is also handed out
 * whole. Nothing here changes after start-up, so the functions can be called from several threads
 * without a lock.
 */
#include "kernel/MessageIds.h"

#include <cstdio>

#include "kernel/Message.h"

namespace {

// One row for each pair of id and channel, so an id that travels on two channels needs two rows:
// MSG_LOG_ITEM (58) stands under Kernel and again under Container, and leaving out the second
// would make its lookup there return null. Equal numbers under different names are normal: 0x1001
// is MSG_LINK_ACCEPTED on the kernel channel and MSG_DEC_PASS_RECORD on the decoder channel. The
// pair must stay unique, since FindMessage stops at the first match and would never reach a second
// row. A new id needs its row here as well as its constant, and the rows keep the order the header
// promises.
constexpr SMessageInfo kCatalogue[] = {
    // Kernel
    {MSG_THREAD_STOP, "MSG_THREAD_STOP", EMessageChannel::Kernel},
    {MSG_MODULE_LIST, "MSG_MODULE_LIST", EMessageChannel::Kernel},
    {MSG_MODULE_INITIALISED, "MSG_MODULE_INITIALISED", EMessageChannel::Kernel},
    {MSG_SHUTDOWN_QUERY, "MSG_SHUTDOWN_QUERY", EMessageChannel::Kernel},
    {MSG_TIMER_SUBSCRIBE, "MSG_TIMER_SUBSCRIBE", EMessageChannel::Kernel},
    {MSG_TIMER_TICK, "MSG_TIMER_TICK", EMessageChannel::Kernel},
    {MSG_HOTKEY_REGISTER, "MSG_HOTKEY_REGISTER", EMessageChannel::Kernel},
    {MSG_NOTIFY_KERNEL, "MSG_NOTIFY_KERNEL", EMessageChannel::Kernel},
    {MSG_DISCOVER_NOW, "MSG_DISCOVER_NOW", EMessageChannel::Kernel},
    {MSG_SERVER_INFO, "MSG_SERVER_INFO", EMessageChannel::Kernel},
    {MSG_LOG_READ, "MSG_LOG_READ", EMessageChannel::Kernel},
    {MSG_LOG_ITEM, "MSG_LOG_ITEM", EMessageChannel::Kernel},
    {MSG_LOG_ITEM_REMOTE, "MSG_LOG_ITEM_REMOTE", EMessageChannel::Kernel},
    {MSG_ERROR_REPORT, "MSG_ERROR_REPORT", EMessageChannel::Kernel},
    {MSG_LINK_KEEPALIVE, "MSG_LINK_KEEPALIVE", EMessageChannel::Kernel},
    {MSG_LINK_ACCEPTED, "MSG_LINK_ACCEPTED", EMessageChannel::Kernel},
    {MSG_OPEN_CONNECTION, "MSG_OPEN_CONNECTION", EMessageChannel::Kernel},
    {MSG_LINK_READY, "MSG_LINK_READY", EMessageChannel::Kernel},
    {MSG_MODULE_LINK_FAILED, "MSG_MODULE_LINK_FAILED", EMessageChannel::Kernel},
    {MSG_LINK_CLOSED, "MSG_LINK_CLOSED", EMessageChannel::Kernel},
    {MSG_CLOSE_CONNECTION, "MSG_CLOSE_CONNECTION", EMessageChannel::Kernel},
    {MSG_CLOSE_ALL_CONNECTIONS, "MSG_CLOSE_ALL_CONNECTIONS", EMessageChannel::Kernel},
    {MSG_STOP_LISTENING, "MSG_STOP_LISTENING", EMessageChannel::Kernel},
    {MSG_LINK_OPENED, "MSG_LINK_OPENED", EMessageChannel::Kernel},
    {MSG_LINK_OPEN_FAILED, "MSG_LINK_OPEN_FAILED", EMessageChannel::Kernel},
    {MSG_SHUTDOWN_REQUEST, "MSG_SHUTDOWN_REQUEST", EMessageChannel::Kernel},
    {MSG_PEER_KERNEL_INFO, "MSG_PEER_KERNEL_INFO", EMessageChannel::Kernel},
    {MSG_START_ALL_MODULES, "MSG_START_ALL_MODULES", EMessageChannel::Kernel},
    {MSG_START_MODULE, "MSG_START_MODULE", EMessageChannel::Kernel},
    {MSG_STOP_MODULE, "MSG_STOP_MODULE", EMessageChannel::Kernel},
    {MSG_MODULE_ANNOUNCE, "MSG_MODULE_ANNOUNCE", EMessageChannel::Kernel},
    {MSG_MODULE_STATE, "MSG_MODULE_STATE", EMessageChannel::Kernel},
    {MSG_SELECT_LANGUAGE, "MSG_SELECT_LANGUAGE", EMessageChannel::Kernel},
    {MSG_SET_REMOTE_ROOT, "MSG_SET_REMOTE_ROOT", EMessageChannel::Kernel},
    {MSG_LOG_FORWARD_LOCAL, "MSG_LOG_FORWARD_LOCAL", EMessageChannel::Kernel},
    {MSG_LOG_FORWARD_REMOTE, "MSG_LOG_FORWARD_REMOTE", EMessageChannel::Kernel},
    {MSG_REMOTE_SHUTDOWN, "MSG_REMOTE_SHUTDOWN", EMessageChannel::Kernel},
    {MSG_SET_APPLIANCE_MODE, "MSG_SET_APPLIANCE_MODE", EMessageChannel::Kernel},
    {MSG_STOP_ALL_MODULES, "MSG_STOP_ALL_MODULES", EMessageChannel::Kernel},
    // Host
    {MSG_HOST_KERNEL_READY, "MSG_HOST_KERNEL_READY", EMessageChannel::Host},
    {MSG_HOST_SERVER_INFO, "MSG_HOST_SERVER_INFO", EMessageChannel::Host},
    {MSG_HOST_PUMP_MODULE, "MSG_HOST_PUMP_MODULE", EMessageChannel::Host},
    {MSG_HOST_PEER_CONNECTED, "MSG_HOST_PEER_CONNECTED", EMessageChannel::Host},
    {MSG_HOST_CONNECT_FAILED, "MSG_HOST_CONNECT_FAILED", EMessageChannel::Host},
    {MSG_HOST_PEER_DISCONNECTED, "MSG_HOST_PEER_DISCONNECTED", EMessageChannel::Host},
    {MSG_HOST_CLOCK_SYNCED, "MSG_HOST_CLOCK_SYNCED", EMessageChannel::Host},
    {MSG_HOST_MODULE_INITIALISED, "MSG_HOST_MODULE_INITIALISED", EMessageChannel::Host},
    {MSG_HOST_QUIT, "MSG_HOST_QUIT", EMessageChannel::Host},
    {MSG_HOST_VERSION_MISMATCH, "MSG_HOST_VERSION_MISMATCH", EMessageChannel::Host},
    {MSG_HOST_LANGUAGE_CHANGED, "MSG_HOST_LANGUAGE_CHANGED", EMessageChannel::Host},
    // Container
    {MSG_MODULE_LIST, "MSG_MODULE_LIST", EMessageChannel::Container},
    {MSG_MODULE_ADDED, "MSG_MODULE_ADDED", EMessageChannel::Container},
    {MSG_MODULE_INIT, "MSG_MODULE_INIT", EMessageChannel::Container},
    {MSG_SHUTDOWN_QUERY, "MSG_SHUTDOWN_QUERY", EMessageChannel::Container},
    {MSG_TIMER_TICK, "MSG_TIMER_TICK", EMessageChannel::Container},
    {MSG_HOTKEY_PRESSED, "MSG_HOTKEY_PRESSED", EMessageChannel::Container},
    {MSG_SERVER_INFO, "MSG_SERVER_INFO", EMessageChannel::Container},
    {MSG_LOG_READ, "MSG_LOG_READ", EMessageChannel::Container},
    {MSG_LOG_ITEM, "MSG_LOG_ITEM", EMessageChannel::Container},
    {MSG_LINK_READY, "MSG_LINK_READY", EMessageChannel::Container},
    {MSG_MODULE_LINK_FAILED, "MSG_MODULE_LINK_FAILED", EMessageChannel::Container},
    {MSG_LINK_CLOSED, "MSG_LINK_CLOSED", EMessageChannel::Container},
    {MSG_START_MODULE, "MSG_START_MODULE", EMessageChannel::Container},
    {MSG_STOP_MODULE, "MSG_STOP_MODULE", EMessageChannel::Container},
    // File
    {MSG_FILE_LIST, "MSG_FILE_LIST", EMessageChannel::File},
    {MSG_FILE_READ, "MSG_FILE_READ", EMessageChannel::File},
    {MSG_FILE_WRITE, "MSG_FILE_WRITE", EMessageChannel::File},
    {MSG_FILE_DELETE, "MSG_FILE_DELETE", EMessageChannel::File},
    // Data
    {MSG_SUBSCRIBE, "MSG_SUBSCRIBE", EMessageChannel::Data},
    {MSG_UNSUBSCRIBE, "MSG_UNSUBSCRIBE", EMessageChannel::Data},
    {MSG_VERSION_REFUSED, "MSG_VERSION_REFUSED", EMessageChannel::Data},
    {MSG_ALL_DATA, "MSG_ALL_DATA", EMessageChannel::Data},
    {MSG_BACKUP, "MSG_BACKUP", EMessageChannel::Data},
    {MSG_RESTORE, "MSG_RESTORE", EMessageChannel::Data},
    {MSG_FIELD_ADDED, "MSG_FIELD_ADDED", EMessageChannel::Data},
    {MSG_FIELD_REMOVED, "MSG_FIELD_REMOVED", EMessageChannel::Data},
    {MSG_FIELD_MODIFIED, "MSG_FIELD_MODIFIED", EMessageChannel::Data},
    {MSG_TRACK_LIST, "MSG_TRACK_LIST", EMessageChannel::Data},
    {MSG_TRACK_ADDED, "MSG_TRACK_ADDED", EMessageChannel::Data},
    {MSG_TRACK_MODIFIED, "MSG_TRACK_MODIFIED", EMessageChannel::Data},
    {MSG_TIMELINE_ADDED, "MSG_TIMELINE_ADDED", EMessageChannel::Data},
    {MSG_TIMELINE_MODIFIED, "MSG_TIMELINE_MODIFIED", EMessageChannel::Data},
    {MSG_TIMELINE_REMOVED, "MSG_TIMELINE_REMOVED", EMessageChannel::Data},
    {MSG_SECTION_ADDED, "MSG_SECTION_ADDED", EMessageChannel::Data},
    {MSG_SECTION_MODIFIED, "MSG_SECTION_MODIFIED", EMessageChannel::Data},
    {MSG_SECTION_REMOVED, "MSG_SECTION_REMOVED", EMessageChannel::Data},
    {MSG_EVENT_LIST, "MSG_EVENT_LIST", EMessageChannel::Data},
    {MSG_EVENT_ADDED, "MSG_EVENT_ADDED", EMessageChannel::Data},
    {MSG_EVENT_MODIFIED, "MSG_EVENT_MODIFIED", EMessageChannel::Data},
    {MSG_EVENT_SUBSCRIBE, "MSG_EVENT_SUBSCRIBE", EMessageChannel::Data},
    {MSG_EVENT_RELEASE, "MSG_EVENT_RELEASE", EMessageChannel::Data},
    {MSG_RUN_LIST, "MSG_RUN_LIST", EMessageChannel::Data},
    {MSG_RUN_ADDED, "MSG_RUN_ADDED", EMessageChannel::Data},
    {MSG_RUN_MODIFIED, "MSG_RUN_MODIFIED", EMessageChannel::Data},
    {MSG_RANGE_ADDED, "MSG_RANGE_ADDED", EMessageChannel::Data},
    {MSG_RANGE_MODIFIED, "MSG_RANGE_MODIFIED", EMessageChannel::Data},
    {MSG_RANGE_REMOVED, "MSG_RANGE_REMOVED", EMessageChannel::Data},
    {MSG_ANNOUNCEMENT_ADDED, "MSG_ANNOUNCEMENT_ADDED", EMessageChannel::Data},
    {MSG_ANNOUNCEMENT_MODIFIED, "MSG_ANNOUNCEMENT_MODIFIED", EMessageChannel::Data},
    {MSG_ANNOUNCEMENT_REMOVED, "MSG_ANNOUNCEMENT_REMOVED", EMessageChannel::Data},
    {MSG_RUN_SUBSCRIBE, "MSG_RUN_SUBSCRIBE", EMessageChannel::Data},
    {MSG_RUN_RELEASE, "MSG_RUN_RELEASE", EMessageChannel::Data},
    {MSG_MERGE_LIST, "MSG_MERGE_LIST", EMessageChannel::Data},
    {MSG_MERGE_ADDED, "MSG_MERGE_ADDED", EMessageChannel::Data},
    {MSG_MERGE_MODIFIED, "MSG_MERGE_MODIFIED", EMessageChannel::Data},
    {MSG_MERGE_ROWS_ADDED, "MSG_MERGE_ROWS_ADDED", EMessageChannel::Data},
    {MSG_MERGE_ROWS_MODIFIED, "MSG_MERGE_ROWS_MODIFIED", EMessageChannel::Data},
    {MSG_MERGE_ROWS_REMOVED, "MSG_MERGE_ROWS_REMOVED", EMessageChannel::Data},
    {MSG_MERGE_SUBSCRIBE, "MSG_MERGE_SUBSCRIBE", EMessageChannel::Data},
    {MSG_MERGE_RELEASE, "MSG_MERGE_RELEASE", EMessageChannel::Data},
    {MSG_COMPETITOR_ADDED, "MSG_COMPETITOR_ADDED", EMessageChannel::Data},
    {MSG_COMPETITOR_MODIFIED, "MSG_COMPETITOR_MODIFIED", EMessageChannel::Data},
    {MSG_COMPETITOR_REMOVED, "MSG_COMPETITOR_REMOVED", EMessageChannel::Data},
    {MSG_RUN_PASSINGS, "MSG_RUN_PASSINGS", EMessageChannel::Data},
    {MSG_PASSINGS_ADDED, "MSG_PASSINGS_ADDED", EMessageChannel::Data},
    {MSG_PASSING_MODIFIED, "MSG_PASSING_MODIFIED", EMessageChannel::Data},
    {MSG_RUN_PASSINGS_RELEASE, "MSG_RUN_PASSINGS_RELEASE", EMessageChannel::Data},
    {MSG_TX_TRANSLATION_ADDED, "MSG_TX_TRANSLATION_ADDED", EMessageChannel::Data},
    {MSG_TX_TRANSLATION_MODIFIED, "MSG_TX_TRANSLATION_MODIFIED", EMessageChannel::Data},
    {MSG_TX_TRANSLATION_REMOVED, "MSG_TX_TRANSLATION_REMOVED", EMessageChannel::Data},
    {MSG_CHAMPIONSHIP_ADDED, "MSG_CHAMPIONSHIP_ADDED", EMessageChannel::Data},
    {MSG_CHAMPIONSHIP_MODIFIED, "MSG_CHAMPIONSHIP_MODIFIED", EMessageChannel::Data},
    {MSG_CHAMPIONSHIP_REMOVED, "MSG_CHAMPIONSHIP_REMOVED", EMessageChannel::Data},
    {MSG_OPTION_ADDED, "MSG_OPTION_ADDED", EMessageChannel::Data},
    {MSG_OPTION_MODIFIED, "MSG_OPTION_MODIFIED", EMessageChannel::Data},
    {MSG_OPTION_REMOVED, "MSG_OPTION_REMOVED", EMessageChannel::Data},
    {MSG_EVENT_GROUPS_IMPORT, "MSG_EVENT_GROUPS_IMPORT", EMessageChannel::Data},
    {MSG_EVENT_GROUPS_EXPORT, "MSG_EVENT_GROUPS_EXPORT", EMessageChannel::Data},
    {MSG_CATEGORY_ADDED, "MSG_CATEGORY_ADDED", EMessageChannel::Data},
    {MSG_CATEGORY_MODIFIED, "MSG_CATEGORY_MODIFIED", EMessageChannel::Data},
    {MSG_CATEGORY_REMOVED, "MSG_CATEGORY_REMOVED", EMessageChannel::Data},
    // DecoderData
    {MSG_DEC_SUBSCRIBE, "MSG_DEC_SUBSCRIBE", EMessageChannel::DecoderData},
    {MSG_DEC_UNSUBSCRIBE, "MSG_DEC_UNSUBSCRIBE", EMessageChannel::DecoderData},
    {MSG_DEC_VERSION_REFUSED, "MSG_DEC_VERSION_REFUSED", EMessageChannel::DecoderData},
    {MSG_DEC_REFRESH, "MSG_DEC_REFRESH", EMessageChannel::DecoderData},
    {MSG_DEC_RUN_FLAG, "MSG_DEC_RUN_FLAG", EMessageChannel::DecoderData},
    {MSG_DEC_PASSINGS_STORED, "MSG_DEC_PASSINGS_STORED", EMessageChannel::DecoderData},
    {MSG_DEC_PORT_LIST, "MSG_DEC_PORT_LIST", EMessageChannel::DecoderData},
    {MSG_DEC_PORT_ADDED, "MSG_DEC_PORT_ADDED", EMessageChannel::DecoderData},
    {MSG_DEC_PORT_MODIFIED, "MSG_DEC_PORT_MODIFIED", EMessageChannel::DecoderData},
    {MSG_DEC_PORT_REMOVED, "MSG_DEC_PORT_REMOVED", EMessageChannel::DecoderData},
    {MSG_DEC_PORT_VALUE, "MSG_DEC_PORT_VALUE", EMessageChannel::DecoderData},
    {MSG_DEC_SYNC_NOW, "MSG_DEC_SYNC_NOW", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_LIST, "MSG_DEC_DECODER_LIST", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_ADDED, "MSG_DEC_DECODER_ADDED", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_MODIFIED, "MSG_DEC_DECODER_MODIFIED", EMessageChannel::DecoderData},
    {MSG_DEC_POWER_OFF, "MSG_DEC_POWER_OFF", EMessageChannel::DecoderData},
    {MSG_DEC_RESET_DECODER, "MSG_DEC_RESET_DECODER", EMessageChannel::DecoderData},
    {MSG_DEC_PASSINGS_IN_MEMORY, "MSG_DEC_PASSINGS_IN_MEMORY", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_STATE, "MSG_DEC_DECODER_STATE", EMessageChannel::DecoderData},
    {MSG_DEC_CLEAR_DECODER, "MSG_DEC_CLEAR_DECODER", EMessageChannel::DecoderData},
    {MSG_DEC_PINGBOX_LIST, "MSG_DEC_PINGBOX_LIST", EMessageChannel::DecoderData},
    {MSG_DEC_PINGBOX_ADDED, "MSG_DEC_PINGBOX_ADDED", EMessageChannel::DecoderData},
    {MSG_DEC_PINGBOX_CHANGED, "MSG_DEC_PINGBOX_CHANGED", EMessageChannel::DecoderData},
    {MSG_DEC_REQUEST_PINGBOX, "MSG_DEC_REQUEST_PINGBOX", EMessageChannel::DecoderData},
    {MSG_DEC_PASSINGS, "MSG_DEC_PASSINGS", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_STATUS, "MSG_DEC_DECODER_STATUS", EMessageChannel::DecoderData},
    {MSG_DEC_PASSING_BATCH, "MSG_DEC_PASSING_BATCH", EMessageChannel::DecoderData},
    {MSG_DEC_RESTORE_PASSINGS, "MSG_DEC_RESTORE_PASSINGS", EMessageChannel::DecoderData},
    {MSG_DEC_PASSING_PROGRESS, "MSG_DEC_PASSING_PROGRESS", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_VALUE, "MSG_DEC_DECODER_VALUE", EMessageChannel::DecoderData},
    {MSG_DEC_SWITCH_FIRMWARE, "MSG_DEC_SWITCH_FIRMWARE", EMessageChannel::DecoderData},
    {MSG_DEC_FIRMWARE_IMAGE, "MSG_DEC_FIRMWARE_IMAGE", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_RECORD, "MSG_DEC_DECODER_RECORD", EMessageChannel::DecoderData},
    {MSG_DEC_SPECIAL_STATUS, "MSG_DEC_SPECIAL_STATUS", EMessageChannel::DecoderData},
    {MSG_DEC_DISPLAY_REQUEST, "MSG_DEC_DISPLAY_REQUEST", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_COMMAND, "MSG_DEC_DECODER_COMMAND", EMessageChannel::DecoderData},
    {MSG_DEC_TIMEBASE_CONFIG, "MSG_DEC_TIMEBASE_CONFIG", EMessageChannel::DecoderData},
    {MSG_DEC_TWO_WAY, "MSG_DEC_TWO_WAY", EMessageChannel::DecoderData},
    {MSG_DEC_COMMAND_47, "MSG_DEC_COMMAND_47", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_FLAG, "MSG_DEC_DECODER_FLAG", EMessageChannel::DecoderData},
    {MSG_DEC_DECODER_TIME, "MSG_DEC_DECODER_TIME", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_CONNECTION, "MSG_DEC_APPLIANCE_CONNECTION", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_LIST, "MSG_DEC_APPLIANCE_LIST", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_ADDED, "MSG_DEC_APPLIANCE_ADDED", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_MODIFIED, "MSG_DEC_APPLIANCE_MODIFIED", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_REMOVED, "MSG_DEC_APPLIANCE_REMOVED", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_STATE, "MSG_DEC_APPLIANCE_STATE", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_CONNECT, "MSG_DEC_APPLIANCE_CONNECT", EMessageChannel::DecoderData},
    {MSG_DEC_APPLIANCE_DISCONNECT, "MSG_DEC_APPLIANCE_DISCONNECT", EMessageChannel::DecoderData},
    // Decoder
    {MSG_DEC_RESET, "MSG_DEC_RESET", EMessageChannel::Decoder},
    {MSG_DEC_PASS_RECORD, "MSG_DEC_PASS_RECORD", EMessageChannel::Decoder},
    {MSG_DEC_STATUS_RECORD, "MSG_DEC_STATUS_RECORD", EMessageChannel::Decoder},
    {MSG_DEC_VERSION, "MSG_DEC_VERSION", EMessageChannel::Decoder},
    {MSG_DEC_RESEND, "MSG_DEC_RESEND", EMessageChannel::Decoder},
    {MSG_DEC_CLEAR_PASSINGS, "MSG_DEC_CLEAR_PASSINGS", EMessageChannel::Decoder},
    {MSG_DEC_PASS_RECORD_SHORT, "MSG_DEC_PASS_RECORD_SHORT", EMessageChannel::Decoder},
    {MSG_DEC_NETWORK_CONFIG, "MSG_DEC_NETWORK_CONFIG", EMessageChannel::Decoder},
    {MSG_DEC_TIMING_CONFIG, "MSG_DEC_TIMING_CONFIG", EMessageChannel::Decoder},
    {MSG_DEC_PASSINGS_INFO, "MSG_DEC_PASSINGS_INFO", EMessageChannel::Decoder},
    {MSG_DEC_NETWORK_CONFIG_EX, "MSG_DEC_NETWORK_CONFIG_EX", EMessageChannel::Decoder},
    {MSG_DEC_PING, "MSG_DEC_PING", EMessageChannel::Decoder},
    {MSG_DEC_SPECIAL_RECORD, "MSG_DEC_SPECIAL_RECORD", EMessageChannel::Decoder},
    {MSG_DEC_SPECIAL_STATUS_RECORD, "MSG_DEC_SPECIAL_STATUS_RECORD", EMessageChannel::Decoder},
    {MSG_DEC_TIME, "MSG_DEC_TIME", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_1025, "MSG_DEC_COMMAND_1025", EMessageChannel::Decoder},
    {MSG_DEC_BEEP, "MSG_DEC_BEEP", EMessageChannel::Decoder},
    {MSG_DEC_POWER_OFF_CMD, "MSG_DEC_POWER_OFF_CMD", EMessageChannel::Decoder},
    {MSG_DEC_PINGBOX, "MSG_DEC_PINGBOX", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_1030, "MSG_DEC_COMMAND_1030", EMessageChannel::Decoder},
    {MSG_DEC_ERROR, "MSG_DEC_ERROR", EMessageChannel::Decoder},
    {MSG_DEC_DISPLAY_TEXT, "MSG_DEC_DISPLAY_TEXT", EMessageChannel::Decoder},
    {MSG_DEC_DISPLAY, "MSG_DEC_DISPLAY", EMessageChannel::Decoder},
    {MSG_DEC_TIMELINE_CONFIG, "MSG_DEC_TIMELINE_CONFIG", EMessageChannel::Decoder},
    {MSG_DEC_DEVICE_CONFIG, "MSG_DEC_DEVICE_CONFIG", EMessageChannel::Decoder},
    {MSG_DEC_TIME_REQUEST_SENT, "MSG_DEC_TIME_REQUEST_SENT", EMessageChannel::Decoder},
    {MSG_DEC_RECORD_45, "MSG_DEC_RECORD_45", EMessageChannel::Decoder},
    {MSG_DEC_FLASH, "MSG_DEC_FLASH", EMessageChannel::Decoder},
    {MSG_DEC_ENABLE_SPECIAL, "MSG_DEC_ENABLE_SPECIAL", EMessageChannel::Decoder},
    {MSG_DEC_TWO_WAY_RECORD, "MSG_DEC_TWO_WAY_RECORD", EMessageChannel::Decoder},
    {MSG_DEC_TWO_WAY_SEND, "MSG_DEC_TWO_WAY_SEND", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_47_SEND, "MSG_DEC_COMMAND_47_SEND", EMessageChannel::Decoder},
    {MSG_DEC_RECORD_47, "MSG_DEC_RECORD_47", EMessageChannel::Decoder},
    {MSG_DEC_SET_PROTOCOL_MODE, "MSG_DEC_SET_PROTOCOL_MODE", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_1101, "MSG_DEC_COMMAND_1101", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_1102, "MSG_DEC_COMMAND_1102", EMessageChannel::Decoder},
    {MSG_DEC_COMMAND_1103, "MSG_DEC_COMMAND_1103", EMessageChannel::Decoder},
    {MSG_DEC_POLL_PORTS, "MSG_DEC_POLL_PORTS", EMessageChannel::Decoder},
    {MSG_DEC_UDP_TIME_SYNC, "MSG_DEC_UDP_TIME_SYNC", EMessageChannel::Decoder},
    {MSG_DEC_SYNC_PULSE, "MSG_DEC_SYNC_PULSE", EMessageChannel::Decoder},
    {MSG_DEC_PORT_NOTICE, "MSG_DEC_PORT_NOTICE", EMessageChannel::Decoder},
    {MSG_DEC_CONNECTION_LOST, "MSG_DEC_CONNECTION_LOST", EMessageChannel::Decoder},
    {MSG_DEC_PROTOCOL_LOG, "MSG_DEC_PROTOCOL_LOG", EMessageChannel::Decoder},
    {MSG_DEC_UDP_DATA, "MSG_DEC_UDP_DATA", EMessageChannel::Decoder},
    {MSG_DEC_SDK_PUMP, "MSG_DEC_SDK_PUMP", EMessageChannel::Decoder},
    // Results
    {MSG_RESULT_ROWS, "MSG_RESULT_ROWS", EMessageChannel::Results},
    {MSG_RESULT_LAP, "MSG_RESULT_LAP", EMessageChannel::Results},
    {MSG_RESULT_ROWS_MODIFIED, "MSG_RESULT_ROWS_MODIFIED", EMessageChannel::Results},
    {MSG_RESULT_ROWS_REMOVED, "MSG_RESULT_ROWS_REMOVED", EMessageChannel::Results},
    {MSG_RESULT_UNSUBSCRIBE, "MSG_RESULT_UNSUBSCRIBE", EMessageChannel::Results},
    {MSG_RESULT_PASSING, "MSG_RESULT_PASSING", EMessageChannel::Results},
    {MSG_RESULT_SECTION, "MSG_RESULT_SECTION", EMessageChannel::Results},
    {MSG_RESULT_MERGE_REFRESH, "MSG_RESULT_MERGE_REFRESH", EMessageChannel::Results},
    {MSG_RESULT_VIEW_STEP, "MSG_RESULT_VIEW_STEP", EMessageChannel::Results},
    {MSG_RESULT_VIEW_ROOM, "MSG_RESULT_VIEW_ROOM", EMessageChannel::Results},
    // View
    {MSG_VIEW_LIST, "MSG_VIEW_LIST", EMessageChannel::View},
    {MSG_VIEW_OPEN, "MSG_VIEW_OPEN", EMessageChannel::View},
    {MSG_VIEW_CLOSE, "MSG_VIEW_CLOSE", EMessageChannel::View},
    {MSG_VIEW_ROWS, "MSG_VIEW_ROWS", EMessageChannel::View},
    {MSG_VIEW_ROWS_ADDED, "MSG_VIEW_ROWS_ADDED", EMessageChannel::View},
    {MSG_VIEW_ROWS_MODIFIED, "MSG_VIEW_ROWS_MODIFIED", EMessageChannel::View},
    {MSG_VIEW_ROWS_REMOVED, "MSG_VIEW_ROWS_REMOVED", EMessageChannel::View},
};

// Compared with both ends of a message: as destination it opens the choice between the decoder,
// decoder-data and data channels, as source it selects decoder data for whatever goes to other
// modules.
constexpr uint16_t kDecoderModule = 3;
// Needed just for the passing broadcasts, the one case where the sender moves a message to the
// decoder module onto the data channel.
constexpr uint16_t kDataManagerModule = 4;
// Compared with the destination, after the kernel has been ruled out at both ends.
constexpr uint16_t kFileServerModule = 1;

}  // namespace

// Overwrites nCount, whatever it held, with the number of rows. The pointer refers to the constant
// table itself, so it stays valid for the whole run and the caller must not free it.
const SMessageInfo* GetMessageCatalogue(size_t& nCount) {
  // The division works here because kCatalogue is still an array: three rows of 24 bytes would
  // give 72 / 24 = 3. On the returned pointer the same expression would measure the pointer. The
  // count follows by itself when rows are added.
  nCount = sizeof(kCatalogue) / sizeof(kCatalogue[0]);
  return kCatalogue;
}

// A linear search in which both parts of the key must match: 65 with Data finds MSG_RUN_ADDED, 65
// with DecoderData finds MSG_DEC_DECODER_ADDED. The result points into the static table and may be
// kept. A miss costs a walk over every row, and GetMessageChannel makes two such walks for an
// ordinary data message, which matters if it is called for each message on a busy path.
const SMessageInfo* FindMessage(uint16_t nId, EMessageChannel eChannel) {
  for (const SMessageInfo& info : kCatalogue)
    if (info.nId == nId && info.eChannel == eChannel) return &info;
  return nullptr;
}

// The text is a literal from the table, so the caller neither copies nor frees it. Null is a
// normal answer, for instance for 0x8023 on the view channel, and must be tested before the name
// is passed to a formatting function or made into a std::string.
const char* GetMessageName(uint16_t nId, EMessageChannel eChannel) {
  const SMessageInfo* pInfo = FindMessage(nId, eChannel);
  return pInfo ? pInfo->pszName : nullptr;
}

// Unlike GetMessageName this returns a text for every value, so the result can be printed without
// a test. The switch has no default label, which lets a compiler point out an enumerator that was
// added without a case.
const char* GetChannelName(EMessageChannel eChannel) {
  switch (eChannel) {
    case EMessageChannel::Kernel: return "kernel";
    case EMessageChannel::Host: return "host";
    case EMessageChannel::Container: return "container";
    case EMessageChannel::File: return "file";
    case EMessageChannel::Data: return "data";
    case EMessageChannel::DecoderData: return "decoder data";
    case EMessageChannel::Decoder: return "decoder";
    case EMessageChannel::Results: return "results";
    case EMessageChannel::View: return "view";
  }
  // Reached by a value that is no enumerator. The type is a full byte and View is 8, so a cast
  // from 9 would end here.
  return "unknown";
}

// The tests run from the most specific knowledge to the least, and the first that applies decides,
// so their order is part of the rule. The two module ids come first because the numbers overlap;
// the message id is consulted only where the modules leave several channels open. The source must
// already be stamped: a message still carrying source module 0 and addressed to another module is
// taken for one from the kernel. For example id 64 from module 7 to module 3 passes the kernel and
// file tests and comes out as decoder data, which names it MSG_DEC_DECODER_LIST.
EMessageChannel GetMessageChannel(const CMessage& message, bool bFromHostQueue) {
  // The addresses cannot show which queue a message was taken from, so the caller has to say.
  // Without this test a host message with id 0 addressed to module 0 would be named
  // MSG_THREAD_STOP instead of MSG_HOST_KERNEL_READY.
  if (bFromHostQueue) return EMessageChannel::Host;
  const uint16_t nTo = message.m_To.nModuleId;
  const uint16_t nFrom = message.m_From.nModuleId;
  // Tested before the source, so a message from module 0 to module 0, as between the kernels of
  // two peers, counts as kernel and not as container.
  if (nTo == 0) return EMessageChannel::Kernel;
  // Has to come before the tests for particular modules, because the kernel also writes to modules
  // 1 and 3. A MSG_TIMER_TICK (49) from the kernel to module 3 would otherwise be classed as
  // decoder data, which has no id 49, and would lose its name.
  if (nFrom == 0) return EMessageChannel::Container;
  // Id 16 sent to module 1 is MSG_FILE_LIST; left to the fallback at the end it would be read as
  // MSG_FIELD_ADDED.
  if (nTo == kFileServerModule) return EMessageChannel::File;
  if (nTo == kDecoderModule) {
    // Protocol objects and port threads post through the module's own thread hook, which
    // stamps the module itself as the source.
    if (nFrom == kDecoderModule) return EMessageChannel::Decoder;
    // The Data Manager uses both channels towards the decoder module, so here the id must decide.
    // Ids 113 and 114 have no row under DecoderData and would be left without a name there, while
    // its MSG_DEC_PASSINGS_STORED (25) belongs to decoder data and falls through to the next
    // return. Another data-channel id sent from module 4 to module 3 would have to be added to
    // this condition.
    if (nFrom == kDataManagerModule &&
        (message.m_nId == MSG_PASSINGS_ADDED || message.m_nId == MSG_PASSING_MODIFIED))
      return EMessageChannel::Data;
    // Also the answer for ids that the decoder-data channel does not know; a lookup of the name
    // then gives null.
    return EMessageChannel::DecoderData;
  }
  // The opposite direction, from the decoder module to its clients. The sender has to settle this
  // before the data fallback: id 66 from module 3 is MSG_DEC_DECODER_MODIFIED, but from another
  // module it is MSG_RUN_MODIFIED.
  if (nFrom == kDecoderModule) return EMessageChannel::DecoderData;
  // The results and view ids do not overlap the data ids, so the id decides among them.
  if (FindMessage(message.m_nId, EMessageChannel::Results)) return EMessageChannel::Results;
  // The numbers of the two channels interleave, with views at 0x8020 to 0x8027 between results at
  // 0x8006 and 0x8030, so a simple range check would not separate them. Id 0x8025 misses in the
  // results rows and is found here.
  if (FindMessage(message.m_nId, EMessageChannel::View)) return EMessageChannel::View;
  // Data is what remains and is not looked up, so this answer does not prove that the id exists:
  // 0x8023 has no row under results or view, arrives here and then gets null from GetMessageName.
  return EMessageChannel::Data;
}

// Prints numbers and no name, so a reader has to use the two modules to tell what the id means:
// 0x00000010 with 0x0005 -> 0x0001 is MSG_FILE_LIST, with 0x0005 -> 0x0003 it is
// MSG_DEC_SUBSCRIBE. The id is 16 bits wide, so the first four of its eight digits are always 0.
// The text brings its own line end, and a caller that adds another gets an empty line.
std::string FormatNotImplemented(const CMessage& message) {
  // Every field has a fixed width, so the text is always 56 characters plus the terminator. A
  // longer wording must still fit, because snprintf cuts off what does not, starting with the line
  // end.
  char sz[96];
  std::snprintf(sz, sizeof(sz), "Message 0x%08X not implemented (0x%04X -> 0x%04X)!\r\n",
                static_cast<unsigned>(message.m_nId),
                static_cast<unsigned>(message.m_From.nModuleId),
                static_cast<unsigned>(message.m_To.nModuleId));
  // The conversion to std::string copies the characters before the local array goes out of scope.
  return sz;
}
