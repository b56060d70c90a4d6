// XML documents of IEC applications: element trees in the application's handle heap, each
// element known to the application by its node's handle; the parser that builds a tree from a
// text buffer or a file, and the writer that turns a tree back into text. Each routine records
// its outcome in the status record's XML error word; without a heap they return 0 and leave it
// alone.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

constexpr uint32_t T5XML_MAGIC = 0x004C4D58;  // "XML"
constexpr uint32_t T5XML_NODE = 28;
// Limits of a parsed document: nesting depth (deeper is refused as a syntax error) and the
// characters read for one document (more is refused as lack of room).
constexpr uint32_t T5XML_MAXDEPTH = 128;
constexpr uint32_t T5XML_MAXTEXT = 1u << 20;

enum : uint32_t {
    T5XMLERR_OK = 0,
    T5XMLERR_NODE = 4,
    T5XMLERR_ROOM = 5,
    T5XMLERR_NOTXB = 6,
    T5XMLERR_SYNTAX = 7,
    T5XMLERR_OPEN = 8,
    T5XMLERR_WRITE = 9,
};

uint32_t T5XML_Alloc(T5VmDb* db, const char* tag);
uint32_t T5XML_AddChild(T5VmDb* db, uint32_t parent, const char* tag);
int T5XML_Free(T5VmDb* db, uint32_t node);
uint32_t T5XML_GetParent(T5VmDb* db, uint32_t node);
// An empty tag matches any child; otherwise names compare without case.
uint32_t T5XML_FirstChild(T5VmDb* db, uint32_t node, const char* tag);
uint32_t T5XML_NextChild(T5VmDb* db, uint32_t parent, uint32_t child, const char* tag);
int T5XML_GetTagName(T5VmDb* db, uint32_t node, char* buffer, uint32_t size);
int T5XML_GetTagContents(T5VmDb* db, uint32_t node, char* buffer, uint32_t size);
int T5XML_SetTagContents(T5VmDb* db, uint32_t node, const char* text);
int T5XML_AppendContents(T5VmDb* db, uint32_t node, const char* text);
int T5XML_GetTagAttrib(T5VmDb* db, uint32_t node, const char* name, char* buffer, uint32_t size);
int T5XML_SetTagAttrib(T5VmDb* db, uint32_t node, const char* name, const char* value);
uint32_t T5XML_GetTagContentsXS(T5VmDb* db, uint32_t node);
int T5XML_SetTagContentsXS(T5VmDb* db, uint32_t node, uint32_t buffer);
uint32_t T5XML_ParseXS(T5VmDb* db, uint32_t buffer);
uint32_t T5XML_ParseFile(T5VmDb* db, const char* name);
int T5XML_WriteToXS(T5VmDb* db, uint32_t node, uint32_t buffer);
int T5XML_WriteToFile(T5VmDb* db, uint32_t node, const char* name);
