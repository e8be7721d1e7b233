#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CMessage;

// The message catalogue. A message id means something only on its channel, so the same number
// has different names on different channels (0 is MSG_THREAD_STOP to the kernel and
// MSG_HOST_KERNEL_READY in the host queue). Every id of the system is declared here; no other
// file defines message ids.

// Kernel channel: requests and notices to module 0 of the own process, also between peer
// kernels.
constexpr uint16_t MSG_THREAD_STOP = 0;
constexpr uint16_t MSG_MODULE_LIST = 1;
constexpr uint16_t MSG_MODULE_INITIALISED = 4;
constexpr uint16_t MSG_SHUTDOWN_QUERY = 6;
constexpr uint16_t MSG_TIMER_SUBSCRIBE = 48;
constexpr uint16_t MSG_TIMER_TICK = 49;
constexpr uint16_t MSG_HOTKEY_REGISTER = 50;
// A module's notice to its kernel (CBaseModule::NotifyKernel); the kernel drops it.
constexpr uint16_t MSG_NOTIFY_KERNEL = 52;
constexpr uint16_t MSG_DISCOVER_NOW = 54;
constexpr uint16_t MSG_SERVER_INFO = 55;
constexpr uint16_t MSG_LOG_READ = 57;
constexpr uint16_t MSG_LOG_ITEM = 58;
constexpr uint16_t MSG_LOG_ITEM_REMOTE = 59;
constexpr uint16_t MSG_ERROR_REPORT = 60;
constexpr uint16_t MSG_LINK_KEEPALIVE = 0x1000;
constexpr uint16_t MSG_LINK_ACCEPTED = 0x1001;
constexpr uint16_t MSG_OPEN_CONNECTION = 0x1002;
constexpr uint16_t MSG_LINK_READY = 0x1003;
constexpr uint16_t MSG_MODULE_LINK_FAILED = 0x1004;
constexpr uint16_t MSG_LINK_CLOSED = 0x1005;
constexpr uint16_t MSG_CLOSE_CONNECTION = 0x1006;
constexpr uint16_t MSG_CLOSE_ALL_CONNECTIONS = 0x1007;
constexpr uint16_t MSG_STOP_LISTENING = 0x1008;
constexpr uint16_t MSG_LINK_OPENED = 0x1009;
constexpr uint16_t MSG_LINK_OPEN_FAILED = 0x100A;
constexpr uint16_t MSG_SHUTDOWN_REQUEST = 0x1010;
constexpr uint16_t MSG_PEER_KERNEL_INFO = 0x1011;
constexpr uint16_t MSG_START_ALL_MODULES = 0x1012;
constexpr uint16_t MSG_START_MODULE = 0x1013;
constexpr uint16_t MSG_STOP_MODULE = 0x1014;
constexpr uint16_t MSG_MODULE_ANNOUNCE = 0x1015;
constexpr uint16_t MSG_MODULE_STATE = 0x1016;
constexpr uint16_t MSG_SELECT_LANGUAGE = 0x101B;
constexpr uint16_t MSG_SET_REMOTE_ROOT = 0x101C;
constexpr uint16_t MSG_LOG_FORWARD_LOCAL = 0x101D;
constexpr uint16_t MSG_LOG_FORWARD_REMOTE = 0x101E;
constexpr uint16_t MSG_REMOTE_SHUTDOWN = 0x1020;
constexpr uint16_t MSG_SET_APPLIANCE_MODE = 0x1022;
constexpr uint16_t MSG_STOP_ALL_MODULES = 0x102A;

// Host channel: what the kernel thread posts into the main thread's host queue.
constexpr uint16_t MSG_HOST_KERNEL_READY = 0;
constexpr uint16_t MSG_HOST_SERVER_INFO = 1;
constexpr uint16_t MSG_HOST_PUMP_MODULE = 2;
constexpr uint16_t MSG_HOST_PEER_CONNECTED = 3;
constexpr uint16_t MSG_HOST_CONNECT_FAILED = 4;
constexpr uint16_t MSG_HOST_PEER_DISCONNECTED = 5;
constexpr uint16_t MSG_HOST_CLOCK_SYNCED = 6;
constexpr uint16_t MSG_HOST_MODULE_INITIALISED = 7;
constexpr uint16_t MSG_HOST_QUIT = 8;
constexpr uint16_t MSG_HOST_VERSION_MISMATCH = 10;
constexpr uint16_t MSG_HOST_LANGUAGE_CHANGED = 11;

// Container channel: from the kernel (module 0) to a module's container. It also carries
// the kernel-channel ids MSG_MODULE_LIST, MSG_SHUTDOWN_QUERY, MSG_TIMER_TICK, MSG_SERVER_INFO,
// MSG_LOG_READ, MSG_LOG_ITEM, MSG_LINK_READY, MSG_MODULE_LINK_FAILED, MSG_LINK_CLOSED,
// MSG_START_MODULE and MSG_STOP_MODULE under the same names.
constexpr uint16_t MSG_MODULE_ADDED = 2;
constexpr uint16_t MSG_MODULE_INIT = 3;
constexpr uint16_t MSG_HOTKEY_PRESSED = 51;

// File channel: the File Server (module 1) and its clients.
constexpr uint16_t MSG_FILE_LIST = 16;
constexpr uint16_t MSG_FILE_READ = 18;
constexpr uint16_t MSG_FILE_WRITE = 19;
constexpr uint16_t MSG_FILE_DELETE = 21;

// Data channel: the Data Manager and the Result Manager with their clients.
constexpr uint16_t MSG_SUBSCRIBE = 0;
constexpr uint16_t MSG_UNSUBSCRIBE = 1;
constexpr uint16_t MSG_VERSION_REFUSED = 2;
constexpr uint16_t MSG_ALL_DATA = 3;
constexpr uint16_t MSG_BACKUP = 4;
constexpr uint16_t MSG_RESTORE = 5;
constexpr uint16_t MSG_FIELD_ADDED = 16;
constexpr uint16_t MSG_FIELD_REMOVED = 17;
constexpr uint16_t MSG_FIELD_MODIFIED = 18;
constexpr uint16_t MSG_TRACK_LIST = 32;
constexpr uint16_t MSG_TRACK_ADDED = 33;
constexpr uint16_t MSG_TRACK_MODIFIED = 34;
constexpr uint16_t MSG_TIMELINE_ADDED = 35;
constexpr uint16_t MSG_TIMELINE_MODIFIED = 36;
constexpr uint16_t MSG_TIMELINE_REMOVED = 37;
constexpr uint16_t MSG_SECTION_ADDED = 38;
constexpr uint16_t MSG_SECTION_MODIFIED = 39;
constexpr uint16_t MSG_SECTION_REMOVED = 40;
constexpr uint16_t MSG_EVENT_LIST = 48;
constexpr uint16_t MSG_EVENT_ADDED = 49;
constexpr uint16_t MSG_EVENT_MODIFIED = 50;
constexpr uint16_t MSG_EVENT_SUBSCRIBE = 51;
constexpr uint16_t MSG_EVENT_RELEASE = 52;
constexpr uint16_t MSG_RUN_LIST = 64;
constexpr uint16_t MSG_RUN_ADDED = 65;
constexpr uint16_t MSG_RUN_MODIFIED = 66;
constexpr uint16_t MSG_RANGE_ADDED = 67;
constexpr uint16_t MSG_RANGE_MODIFIED = 68;
constexpr uint16_t MSG_RANGE_REMOVED = 69;
constexpr uint16_t MSG_ANNOUNCEMENT_ADDED = 70;
constexpr uint16_t MSG_ANNOUNCEMENT_MODIFIED = 71;
constexpr uint16_t MSG_ANNOUNCEMENT_REMOVED = 72;
constexpr uint16_t MSG_RUN_SUBSCRIBE = 73;
constexpr uint16_t MSG_RUN_RELEASE = 74;
constexpr uint16_t MSG_MERGE_LIST = 80;
constexpr uint16_t MSG_MERGE_ADDED = 81;
constexpr uint16_t MSG_MERGE_MODIFIED = 82;
constexpr uint16_t MSG_MERGE_ROWS_ADDED = 83;
constexpr uint16_t MSG_MERGE_ROWS_MODIFIED = 84;
constexpr uint16_t MSG_MERGE_ROWS_REMOVED = 85;
constexpr uint16_t MSG_MERGE_SUBSCRIBE = 86;
constexpr uint16_t MSG_MERGE_RELEASE = 87;
constexpr uint16_t MSG_COMPETITOR_ADDED = 98;
constexpr uint16_t MSG_COMPETITOR_MODIFIED = 99;
constexpr uint16_t MSG_COMPETITOR_REMOVED = 100;
constexpr uint16_t MSG_RUN_PASSINGS = 112;
constexpr uint16_t MSG_PASSINGS_ADDED = 113;
constexpr uint16_t MSG_PASSING_MODIFIED = 114;
constexpr uint16_t MSG_RUN_PASSINGS_RELEASE = 115;
constexpr uint16_t MSG_TX_TRANSLATION_ADDED = 128;
constexpr uint16_t MSG_TX_TRANSLATION_MODIFIED = 129;
constexpr uint16_t MSG_TX_TRANSLATION_REMOVED = 130;
constexpr uint16_t MSG_CHAMPIONSHIP_ADDED = 257;
constexpr uint16_t MSG_CHAMPIONSHIP_MODIFIED = 258;
constexpr uint16_t MSG_CHAMPIONSHIP_REMOVED = 259;
constexpr uint16_t MSG_OPTION_ADDED = 273;
constexpr uint16_t MSG_OPTION_MODIFIED = 274;
constexpr uint16_t MSG_OPTION_REMOVED = 275;
constexpr uint16_t MSG_EVENT_GROUPS_IMPORT = 288;
constexpr uint16_t MSG_EVENT_GROUPS_EXPORT = 289;
constexpr uint16_t MSG_CATEGORY_ADDED = 305;
constexpr uint16_t MSG_CATEGORY_MODIFIED = 306;
constexpr uint16_t MSG_CATEGORY_REMOVED = 307;

// Decoder-data channel: the decoder module (module 3) with its clients.
constexpr uint16_t MSG_DEC_SUBSCRIBE = 16;
constexpr uint16_t MSG_DEC_UNSUBSCRIBE = 17;
constexpr uint16_t MSG_DEC_VERSION_REFUSED = 18;
constexpr uint16_t MSG_DEC_REFRESH = 22;
constexpr uint16_t MSG_DEC_RUN_FLAG = 24;
// The Data Manager's account of the decoder passings its passing file holds (model/StoredPassings.h).
constexpr uint16_t MSG_DEC_PASSINGS_STORED = 25;
constexpr uint16_t MSG_DEC_PORT_LIST = 32;
constexpr uint16_t MSG_DEC_PORT_ADDED = 33;
constexpr uint16_t MSG_DEC_PORT_MODIFIED = 34;
constexpr uint16_t MSG_DEC_PORT_REMOVED = 35;
constexpr uint16_t MSG_DEC_PORT_VALUE = 36;
constexpr uint16_t MSG_DEC_SYNC_NOW = 37;
constexpr uint16_t MSG_DEC_DECODER_LIST = 64;
constexpr uint16_t MSG_DEC_DECODER_ADDED = 65;
constexpr uint16_t MSG_DEC_DECODER_MODIFIED = 66;
constexpr uint16_t MSG_DEC_POWER_OFF = 68;
constexpr uint16_t MSG_DEC_RESET_DECODER = 69;
constexpr uint16_t MSG_DEC_PASSINGS_IN_MEMORY = 70;
constexpr uint16_t MSG_DEC_DECODER_STATE = 71;
constexpr uint16_t MSG_DEC_CLEAR_DECODER = 72;
constexpr uint16_t MSG_DEC_PINGBOX_LIST = 74;
constexpr uint16_t MSG_DEC_PINGBOX_ADDED = 75;
constexpr uint16_t MSG_DEC_PINGBOX_CHANGED = 76;
constexpr uint16_t MSG_DEC_REQUEST_PINGBOX = 77;
constexpr uint16_t MSG_DEC_PASSINGS = 80;
constexpr uint16_t MSG_DEC_DECODER_STATUS = 81;
constexpr uint16_t MSG_DEC_PASSING_BATCH = 82;
constexpr uint16_t MSG_DEC_RESTORE_PASSINGS = 83;
constexpr uint16_t MSG_DEC_PASSING_PROGRESS = 84;
constexpr uint16_t MSG_DEC_DECODER_VALUE = 86;
constexpr uint16_t MSG_DEC_SWITCH_FIRMWARE = 87;
constexpr uint16_t MSG_DEC_FIRMWARE_IMAGE = 88;
constexpr uint16_t MSG_DEC_DECODER_RECORD = 90;
constexpr uint16_t MSG_DEC_SPECIAL_STATUS = 91;
constexpr uint16_t MSG_DEC_DISPLAY_REQUEST = 112;
constexpr uint16_t MSG_DEC_DECODER_COMMAND = 145;
constexpr uint16_t MSG_DEC_TIMEBASE_CONFIG = 256;
constexpr uint16_t MSG_DEC_TWO_WAY = 272;
constexpr uint16_t MSG_DEC_COMMAND_47 = 273;
constexpr uint16_t MSG_DEC_DECODER_FLAG = 274;
constexpr uint16_t MSG_DEC_DECODER_TIME = 275;
constexpr uint16_t MSG_DEC_APPLIANCE_CONNECTION = 288;
constexpr uint16_t MSG_DEC_APPLIANCE_LIST = 289;
constexpr uint16_t MSG_DEC_APPLIANCE_ADDED = 290;
constexpr uint16_t MSG_DEC_APPLIANCE_MODIFIED = 291;
constexpr uint16_t MSG_DEC_APPLIANCE_REMOVED = 292;
constexpr uint16_t MSG_DEC_APPLIANCE_STATE = 293;
constexpr uint16_t MSG_DEC_APPLIANCE_CONNECT = 294;
constexpr uint16_t MSG_DEC_APPLIANCE_DISCONNECT = 295;

// Decoder channel: protocol objects, port threads and servers with the decoder module, inside
// its own queue. Commands start with the 32-bit target port and decoder id, records with the
// port number and decoder id.
constexpr uint16_t MSG_DEC_RESET = 0x1000;
constexpr uint16_t MSG_DEC_PASS_RECORD = 0x1001;
constexpr uint16_t MSG_DEC_STATUS_RECORD = 0x1002;
constexpr uint16_t MSG_DEC_VERSION = 0x1003;
constexpr uint16_t MSG_DEC_RESEND = 0x1004;
constexpr uint16_t MSG_DEC_CLEAR_PASSINGS = 0x1005;
constexpr uint16_t MSG_DEC_PASS_RECORD_SHORT = 0x1006;
constexpr uint16_t MSG_DEC_NETWORK_CONFIG = 0x1011;
constexpr uint16_t MSG_DEC_TIMING_CONFIG = 0x1012;
constexpr uint16_t MSG_DEC_PASSINGS_INFO = 0x1015;
constexpr uint16_t MSG_DEC_NETWORK_CONFIG_EX = 0x1016;
constexpr uint16_t MSG_DEC_PING = 0x1020;
constexpr uint16_t MSG_DEC_SPECIAL_RECORD = 0x1022;
constexpr uint16_t MSG_DEC_SPECIAL_STATUS_RECORD = 0x1023;
constexpr uint16_t MSG_DEC_TIME = 0x1024;
// Decoder commands known only by their id.
constexpr uint16_t MSG_DEC_COMMAND_1025 = 0x1025;
constexpr uint16_t MSG_DEC_BEEP = 0x102D;
constexpr uint16_t MSG_DEC_POWER_OFF_CMD = 0x102E;
constexpr uint16_t MSG_DEC_PINGBOX = 0x102F;
constexpr uint16_t MSG_DEC_COMMAND_1030 = 0x1030;
constexpr uint16_t MSG_DEC_ERROR = 0x1031;
constexpr uint16_t MSG_DEC_DISPLAY_TEXT = 0x1033;
constexpr uint16_t MSG_DEC_DISPLAY = 0x1034;
constexpr uint16_t MSG_DEC_TIMELINE_CONFIG = 0x1035;
constexpr uint16_t MSG_DEC_DEVICE_CONFIG = 0x1036;
constexpr uint16_t MSG_DEC_TIME_REQUEST_SENT = 0x1037;
constexpr uint16_t MSG_DEC_RECORD_45 = 0x1038;
constexpr uint16_t MSG_DEC_FLASH = 0x1039;
constexpr uint16_t MSG_DEC_ENABLE_SPECIAL = 0x1040;
constexpr uint16_t MSG_DEC_TWO_WAY_RECORD = 0x1041;
constexpr uint16_t MSG_DEC_TWO_WAY_SEND = 0x1042;
constexpr uint16_t MSG_DEC_COMMAND_47_SEND = 0x1043;
constexpr uint16_t MSG_DEC_RECORD_47 = 0x1044;
constexpr uint16_t MSG_DEC_SET_PROTOCOL_MODE = 0x1100;
// Decoder commands known only by their id; the decoder list posts 0x1103 to every connected
// decoder every 32 seconds.
constexpr uint16_t MSG_DEC_COMMAND_1101 = 0x1101;
constexpr uint16_t MSG_DEC_COMMAND_1102 = 0x1102;
constexpr uint16_t MSG_DEC_COMMAND_1103 = 0x1103;
constexpr uint16_t MSG_DEC_POLL_PORTS = 0x2001;
constexpr uint16_t MSG_DEC_UDP_TIME_SYNC = 0x2002;
constexpr uint16_t MSG_DEC_SYNC_PULSE = 0x2003;
constexpr uint16_t MSG_DEC_PORT_NOTICE = 0x2005;
constexpr uint16_t MSG_DEC_CONNECTION_LOST = 0x2006;
constexpr uint16_t MSG_DEC_PROTOCOL_LOG = 0x2009;
constexpr uint16_t MSG_DEC_UDP_DATA = 0x200A;
constexpr uint16_t MSG_DEC_SDK_PUMP = 0x200B;

// Results channel: the result tables with their clients.
constexpr uint16_t MSG_RESULT_ROWS = 0x8000;
constexpr uint16_t MSG_RESULT_LAP = 0x8001;
constexpr uint16_t MSG_RESULT_ROWS_MODIFIED = 0x8002;
constexpr uint16_t MSG_RESULT_ROWS_REMOVED = 0x8003;
constexpr uint16_t MSG_RESULT_UNSUBSCRIBE = 0x8004;
constexpr uint16_t MSG_RESULT_PASSING = 0x8005;
constexpr uint16_t MSG_RESULT_SECTION = 0x8006;
constexpr uint16_t MSG_RESULT_MERGE_REFRESH = 0x8030;
// The Result Manager to itself: the next step of the views that fill in steps.
constexpr uint16_t MSG_RESULT_VIEW_STEP = 0x8031;
// The Result Manager to itself: a link whose window was full has room for what views hold for it.
constexpr uint16_t MSG_RESULT_VIEW_ROOM = 0x8032;

// View channel: the views with their clients (0x8023 is not used).
constexpr uint16_t MSG_VIEW_LIST = 0x8020;
constexpr uint16_t MSG_VIEW_OPEN = 0x8021;
constexpr uint16_t MSG_VIEW_CLOSE = 0x8022;
constexpr uint16_t MSG_VIEW_ROWS = 0x8024;
constexpr uint16_t MSG_VIEW_ROWS_ADDED = 0x8025;
constexpr uint16_t MSG_VIEW_ROWS_MODIFIED = 0x8026;
constexpr uint16_t MSG_VIEW_ROWS_REMOVED = 0x8027;

enum class EMessageChannel : uint8_t {
  Kernel,
  Host,
  Container,
  File,
  Data,
  DecoderData,
  Decoder,
  Results,
  View,
};

struct SMessageInfo {
  uint16_t nId;
  const char* pszName;
  EMessageChannel eChannel;
};

// The whole catalogue, ordered by channel and id.
const SMessageInfo* GetMessageCatalogue(size_t& nCount);

// The entry of an id on a channel, or null when the channel has no such id.
const SMessageInfo* FindMessage(uint16_t nId, EMessageChannel eChannel);
// The name of an id on a channel, or null.
const char* GetMessageName(uint16_t nId, EMessageChannel eChannel);
const char* GetChannelName(EMessageChannel eChannel);

// The channel a message belongs to as its receiver sees it. bFromHostQueue: the message was
// taken from the main thread's host queue. Otherwise: to module 0, the kernel channel; from
// module 0, the container channel; to module 1, the file channel; to the decoder module (3),
// the decoder channel when it posted the message to itself and the decoder-data channel
// otherwise, except the Data Manager's passing broadcasts (113, 114), which stay on the data
// channel; to any other module, the decoder-data channel when the decoder module sent it, else
// the results or view channel for their ids, else the data channel.
EMessageChannel GetMessageChannel(const CMessage& message, bool bFromHostQueue);

// The debug line of a handler that does not know a message: id, source and destination module.
std::string FormatNotImplemented(const CMessage& message);
