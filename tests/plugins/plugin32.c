/* Test32bit.dll: a 32-bit plugin with a record, built without a runtime. */
struct Record
{
	unsigned format, version;
	char name[256], author[256];
	unsigned addressIndependence, structureIndependence;
	unsigned char rest[0x4C];
};

__declspec(dllexport) const struct Record SFSEPlugin_Version = { 1, 0x01000000, "Test32bit", "Tervane tests", 1, 1, { 0 } };

__declspec(dllexport) int SFSEPlugin_Load(const void* a_sfse) { return a_sfse != 0; }

int __stdcall entry(void* a_module, unsigned a_reason, void* a_reserved) { return 1; }
