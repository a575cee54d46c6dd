#include <gtest/gtest.h>

#include "SFSE/Fatal.h"

namespace
{
	struct LocatedCase
	{
		const char* file;
		const char* shown;
	};

	void PrintTo(const LocatedCase& a_case, std::ostream* a_os) { *a_os << a_case.file; }

	class LocatedText : public ::testing::TestWithParam<LocatedCase>
	{};

	TEST_P(LocatedText, ShortensThePathAfterTheLeftmostIncludeOrSrcFolder)
	{
		const auto& c = GetParam();
		EXPECT_EQ(SFSE::detail::located_text(c.file, 212, "boom"), std::string(c.shown) + "(212): boom");
	}

	INSTANTIATE_TEST_SUITE_P(Paths, LocatedText,
		::testing::Values(LocatedCase{ "src/SFSE/API.cpp", "SFSE/API.cpp" }, LocatedCase{ "include/REL/ID.h", "REL/ID.h" },
			LocatedCase{ R"(C:\project\src\net\Socket.cpp)", "net/Socket.cpp" },
			LocatedCase{ "C:/project/src/net/Socket.cpp", "net/Socket.cpp" },
			// the leftmost folder decides
			LocatedCase{ R"(C:\src\include\x\y.cpp)", "include/x/y.cpp" }, LocatedCase{ "/home/include/src/a.cpp", "src/a.cpp" },
			// no such folder: the whole normalised path, with "/"
			LocatedCase{ R"(C:\work\lib\a.cpp)", "C:/work/lib/a.cpp" }, LocatedCase{ "lib/./b//c.cpp", "lib/b/c.cpp" },
			// a folder folded away by ".." neither matches nor shows
			LocatedCase{ R"(C:\p\src\..\lib\a.cpp)", "C:/p/lib/a.cpp" }, LocatedCase{ "p/include/../src/x/a.cpp", "x/a.cpp" },
			// names that only contain the words do not count
			LocatedCase{ "mysrc/includes/a.cpp", "mysrc/includes/a.cpp" }, LocatedCase{ "src", "src" }));
}
