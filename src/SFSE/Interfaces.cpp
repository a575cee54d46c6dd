/*
 * Wraps two function pointers of the host's interface records so that callers need not pass the
 * plugin handle, which Init must have stored first.
 */
#include "SFSE/Interfaces.h"

#include "SFSE/API.h"
#include "SFSE/Logger.h"

namespace SFSE
{
	bool MessagingInterface::RegisterListener(const char* a_sender, EventCallback a_callback) const
	{
		const bool registered = registerListener(PluginHandle(), a_sender, a_callback);
		if (!registered) {
			log::error("Failed to register messaging listener for {}", a_sender);
		}
		return registered;
	}

	void* TrampolineInterface::AllocateTrampolineMemory(std::size_t a_size) const
	{
		return allocateTrampolineMemory(PluginHandle(), a_size);
	}
}
