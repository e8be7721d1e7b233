#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

using Ch = EMessageChannel;

TEST(MessageCatalogue, NamesByIdAndChannel) {
  struct Case {
    uint16_t nId;
    Ch eChannel;
    const char* pszName;  // null: the channel has no such id
  };
  const Case cases[] = {
      // The same number means different things on different channels.
      {0, Ch::Kernel, "MSG_THREAD_STOP"},
      {0, Ch::Host, "MSG_HOST_KERNEL_READY"},
      {0, Ch::Data, "MSG_SUBSCRIBE"},
      {1, Ch::Kernel, "MSG_MODULE_LIST"},
      {1, Ch::Host, "MSG_HOST_SERVER_INFO"},
      {1, Ch::Data, "MSG_UNSUBSCRIBE"},
      {16, Ch::File, "MSG_FILE_LIST"},
      {16, Ch::Data, "MSG_FIELD_ADDED"},
      {16, Ch::DecoderData, "MSG_DEC_SUBSCRIBE"},
      {0x1000, Ch::Kernel, "MSG_LINK_KEEPALIVE"},
      {0x1000, Ch::Decoder, "MSG_DEC_RESET"},
      {0x1003, Ch::Kernel, "MSG_LINK_READY"},
      {0x1003, Ch::Decoder, "MSG_DEC_VERSION"},
      // The container channel shares names with the kernel channel and has ids of its own.
      {1, Ch::Container, "MSG_MODULE_LIST"},
      {2, Ch::Container, "MSG_MODULE_ADDED"},
      {3, Ch::Container, "MSG_MODULE_INIT"},
      {6, Ch::Container, "MSG_SHUTDOWN_QUERY"},
      {6, Ch::Kernel, "MSG_SHUTDOWN_QUERY"},
      {51, Ch::Container, "MSG_HOTKEY_PRESSED"},
      {0x1014, Ch::Container, "MSG_STOP_MODULE"},
      {2, Ch::Kernel, nullptr},
      {51, Ch::Kernel, nullptr},
      {0x1012, Ch::Container, nullptr},
      // Last and edge entries of each channel.
      {0x102A, Ch::Kernel, "MSG_STOP_ALL_MODULES"},
      {11, Ch::Host, "MSG_HOST_LANGUAGE_CHANGED"},
      {9, Ch::Host, nullptr},
      {21, Ch::File, "MSG_FILE_DELETE"},
      {307, Ch::Data, "MSG_CATEGORY_REMOVED"},
      {295, Ch::DecoderData, "MSG_DEC_APPLIANCE_DISCONNECT"},
      {0x200B, Ch::Decoder, "MSG_DEC_SDK_PUMP"},
      {0x8030, Ch::Results, "MSG_RESULT_MERGE_REFRESH"},
      {0x8031, Ch::Results, "MSG_RESULT_VIEW_STEP"},
      {0x8032, Ch::Results, "MSG_RESULT_VIEW_ROOM"},
      {0x8027, Ch::View, "MSG_VIEW_ROWS_REMOVED"},
      {0x8023, Ch::View, nullptr},
      // Ids that later subsystems use and that the catalogue carries for them.
      {52, Ch::Kernel, "MSG_NOTIFY_KERNEL"},
      {0x1101, Ch::Decoder, "MSG_DEC_COMMAND_1101"},
      {0x1102, Ch::Decoder, "MSG_DEC_COMMAND_1102"},
      {0x1103, Ch::Decoder, "MSG_DEC_COMMAND_1103"},
      {0x1025, Ch::Decoder, "MSG_DEC_COMMAND_1025"},
      {0x1030, Ch::Decoder, "MSG_DEC_COMMAND_1030"},
      {0x1101, Ch::DecoderData, nullptr},
  };
  for (const Case& c : cases) {
    const char* pszName = GetMessageName(c.nId, c.eChannel);
    SCOPED_TRACE(std::string(GetChannelName(c.eChannel)) + " " + std::to_string(c.nId));
    if (!c.pszName) {
      EXPECT_EQ(pszName, nullptr);
    } else {
      ASSERT_NE(pszName, nullptr);
      EXPECT_STREQ(pszName, c.pszName);
    }
  }
  EXPECT_EQ(MSG_DEC_COMMAND_1103, 0x1103);
  EXPECT_EQ(MSG_VIEW_ROWS, 0x8024);
  EXPECT_EQ(MSG_DEC_PASSINGS, 80);
}

TEST(MessageCatalogue, OneNamePerIdAndChannelAndOneIdPerName) {
  size_t nCount = 0;
  const SMessageInfo* pAll = GetMessageCatalogue(nCount);
  std::set<std::pair<int, uint16_t>> seen;
  std::map<std::string, uint16_t> idOfName;
  std::map<std::string, std::set<Ch>> channelsOfName;
  std::map<Ch, size_t> perChannel;
  for (size_t i = 0; i < nCount; ++i) {
    const SMessageInfo& info = pAll[i];
    const std::string name = info.pszName;
    EXPECT_TRUE(seen.insert({static_cast<int>(info.eChannel), info.nId}).second) << name;
    auto it = idOfName.emplace(name, info.nId).first;
    EXPECT_EQ(it->second, info.nId) << name;
    channelsOfName[name].insert(info.eChannel);
    ++perChannel[info.eChannel];
    ASSERT_EQ(name.rfind("MSG_", 0), 0u) << name;
    for (char ch : name) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) ||
                                     std::isdigit(static_cast<unsigned char>(ch)) || ch == '_')
        << name;
    EXPECT_EQ(FindMessage(info.nId, info.eChannel), &info);
  }
  // Only kernel-channel names travel on a second channel, and only to the containers.
  for (const auto& [name, channels] : channelsOfName) {
    if (channels.size() == 1) continue;
    EXPECT_EQ(channels, (std::set<Ch>{Ch::Kernel, Ch::Container})) << name;
  }
  EXPECT_EQ(perChannel[Ch::Kernel], 39u);
  EXPECT_EQ(perChannel[Ch::Host], 11u);
  EXPECT_EQ(perChannel[Ch::Container], 14u);
  EXPECT_EQ(perChannel[Ch::File], 4u);
  EXPECT_EQ(perChannel[Ch::Data], 63u);
  EXPECT_EQ(perChannel[Ch::DecoderData], 49u);
  EXPECT_EQ(perChannel[Ch::Decoder], 45u);
  EXPECT_EQ(perChannel[Ch::Results], 10u);
  EXPECT_EQ(perChannel[Ch::View], 7u);
}

TEST(MessageCatalogue, ChannelFollowsDestinationAndSender) {
  struct Case {
    bool bHostQueue;
    uint16_t nTo, nFrom, nId;
    Ch eExpected;
  };
  const Case cases[] = {
      {true, 0, 0, 0, Ch::Host},
      {false, 0, 0, 0, Ch::Kernel},             // the wake-up of a message thread
      {false, 0, 4, 58, Ch::Kernel},            // a module's log item
      {false, 4, 0, 58, Ch::Container},         // the kernel's log item for a module
      {false, 1, 0, 3, Ch::Container},          // init of the File Server's container
      {false, 1, 5, 16, Ch::File},
      {false, 4, 5, 0, Ch::Data},
      {false, 5, 4, 113, Ch::Data},
      {false, 5, 3, 80, Ch::DecoderData},       // passings into the Result Manager
      {false, 4, 3, 80, Ch::DecoderData},
      {false, 3, 4, 24, Ch::DecoderData},       // the run flag from the Data Manager
      {false, 3, 4, 25, Ch::DecoderData},       // the passing file's account
      {false, 3, 4, 113, Ch::Data},             // read and discarded by the decoder module
      {false, 3, 5, 16, Ch::DecoderData},
      {false, 3, 3, 0x1001, Ch::Decoder},       // a record from a protocol object
      {false, 5, 5, 0x8030, Ch::Results},       // a merge step posted to itself
      {false, 5, 5, 0x8031, Ch::Results},       // a view step posted to itself
      {false, 5, 9, 0x8021, Ch::View},          // a console opens a view
      {false, 9, 5, 0x8025, Ch::View},
      {false, 9, 5, 0x8000, Ch::Results},
      {false, 9, 4, 98, Ch::Data},
  };
  for (const Case& c : cases) {
    CMessage m(c.nId, c.nTo, 0, 0);
    m.SetSource(CModuleAddress(c.nFrom, 0, 0));
    EXPECT_EQ(GetMessageChannel(m, c.bHostQueue), c.eExpected)
        << c.nFrom << " -> " << c.nTo << " id " << c.nId;
  }
}

TEST(MessageCatalogue, NotImplementedLine) {
  CMessage m(0x8021, 1, 0, 0);
  m.SetSource(CModuleAddress(0x1234, 0, 0));
  EXPECT_EQ(FormatNotImplemented(m), "Message 0x00008021 not implemented (0x1234 -> 0x0001)!\r\n");
}

}  // namespace
