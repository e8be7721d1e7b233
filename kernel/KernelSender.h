#pragma once
#include "kernel/ZBLogWriter.h"

class CMessage;

// What an owner of client lists offers them: a way to the kernel and a log. A module
// implements it with its kernel hook, which stamps the module's address as the source and
// posts the message to the kernel.
class CKernelSender : public CZBLogWriter {
 public:
  // Hands the message over, whatever becomes of it; null is ignored.
  virtual void KernelSendMessage(CMessage* pMessage) = 0;
};
