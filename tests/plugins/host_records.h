#pragma once

// What the test plugins share: the host's records as laid out in memory,
// written from that layout on purpose without the framework's headers, and
// the plugins' "NAME: ..." lines on standard output.

#include <cstdint>
#include <cstdio>
#include <string>

namespace plugin
{
	struct LoadInterface
	{
		std::uint8_t hostData[0x10];
		void* (*queryInterface)(std::uint32_t);
		std::uint32_t (*queryPluginHandle)();
		const void* (*getPluginInfo)(const char*);
	};

	struct Messaging
	{
		std::uint32_t version;
		bool (*registerListener)(std::uint32_t, const char*, void (*)(void*));
		bool (*dispatch)(std::uint32_t, std::uint32_t, void*, std::uint32_t, const char*);
	};

	struct Trampoline
	{
		std::uint32_t version;
		void* (*allocateFromBranchPool)(std::uint32_t, std::uint64_t);
		void* (*allocateFromLocalPool)(std::uint32_t, std::uint64_t);
	};

	struct Message
	{
		const char* sender;
		std::uint32_t type;
		std::uint32_t dataLength;
		const void* data;
	};

	// The record the host reads from the export SFSEPlugin_Version.
	struct Record
	{
		std::uint32_t format;
		std::uint32_t version;
		char name[256];
		char author[256];
		std::uint32_t addressIndependence;
		std::uint32_t structureIndependence;
		std::uint8_t rest[0x4C];
	};

	inline void say(const std::string& a_line)
	{
		std::fputs((std::string(TEST_PLUGIN_NAME) + ": " + a_line + "\n").c_str(), stdout);
		std::fflush(stdout);
	}

	inline std::string hex(std::uint64_t a_value)
	{
		char text[24];
		std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(a_value));
		return text;
	}
}
