#include "Hooks.h"

void MessageListener(SFSE::MessagingInterface::Message* a_msg)
{
	if (a_msg->type != 0) {
		return;
	}
}
