// Splits an absolute URL text into scheme, host name, port and path.
#pragma once

// Four separately allocated texts owned by the record; `port` may be absent
// (null) when the URL writes a ':' with nothing after it.
struct ParsedUrl {
  char* scheme;
  char* hostname;
  char* port;
  char* path;
};

// A new record, or null when the text holds no "://" (or memory runs out).
// Release it with free_parsed_url.
ParsedUrl* parse_url(const char* url);

// Releases each text that is present, then the record. Null is accepted.
void free_parsed_url(ParsedUrl* url);
