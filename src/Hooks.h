#pragma once

#include "SFSE/Interfaces.h"

// Installs the save patches on the host's message of type 0.
void MessageListener(SFSE::MessagingInterface::Message* a_msg);
