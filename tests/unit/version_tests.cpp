/*
 * Pins down REL::Version in its packed 32-bit form, its text form and its comparison.
 */
#include <gtest/gtest.h>

#include "REL/Module.h"

namespace
{
	TEST(Version, UnpacksEightEightTwelveAndFourBits)
	{
		EXPECT_EQ(REL::Version::from_packed(0x04000000), REL::Version(4, 0, 0, 0));
		// 0x01, 0x07, 0x172 and 0x0: the third part takes three hex digits, and 0x172 is 370.
		EXPECT_EQ(REL::Version::from_packed(0x01071720), REL::Version(1, 7, 370, 0));
		EXPECT_EQ(REL::Version::from_packed(0xFFFFFFFF), REL::Version(255, 255, 4095, 15));
		EXPECT_EQ(REL::Version(1, 2, 0xABC, 5).packed(), 0x0102ABC5u);
		EXPECT_EQ(REL::Version::from_packed(0x12345678).packed(), 0x12345678u);
	}

	TEST(Version, StringFormsUseTheSeparatorBetweenPartsOnly)
	{
		EXPECT_EQ(REL::Version(4, 0, 0, 0).to_string("."), "4.0.0.0");
		EXPECT_EQ(REL::Version(4, 0, 0, 0).to_string("-"), "4-0-0-0");
		EXPECT_EQ(REL::Version(1, 7, 23, 0).to_string("-"), "1-7-23-0");
		// 65535 would not fit the packed form's 8 bits, so the text must come from the full parts.
		EXPECT_EQ(REL::Version(65535, 10, 0, 7).to_string("."), "65535.10.0.7");
		EXPECT_EQ(fmt::format("v{}", REL::Version(1, 2, 3, 4)), "v1.2.3.4");
	}

	TEST(Version, EqualOnlyWhenAllFourPartsAre)
	{
		EXPECT_EQ(REL::Version(), REL::Version(0, 0, 0, 0));
		// These two differ in the last part alone, the next two in the first.
		EXPECT_NE(REL::Version(1, 7, 23, 0), REL::Version(1, 7, 23, 1));
		EXPECT_NE(REL::Version(1, 7, 23, 0), REL::Version(0, 7, 23, 0));
	}
}
