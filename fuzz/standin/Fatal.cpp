// The fatal report of the fuzz builds: the message becomes an exception the
// target checks, so one process can go through many inputs.

#include "SFSE/Fatal.h"

#include "support.h"

namespace SFSE
{
	void fatal_exit(std::string_view a_message, std::source_location)
	{
		throw fuzz::FatalReport{ std::string(a_message) };
	}
}
