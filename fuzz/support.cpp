/*
 * Reports a fault on stderr, then ends the process by abort.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz
{
	void fault(std::string_view a_what, std::string_view a_detail)
	{
		// The lengths are passed because a view need not end in a zero.
		std::fprintf(stderr, "fuzz fault: %.*s\n%.*s\n", static_cast<int>(a_what.size()), a_what.data(), static_cast<int>(a_detail.size()),
			a_detail.data());
		std::fflush(stderr);
		std::abort();
	}
}
