// The device image's own scripts and the WAV player, as the agent runs them.
#pragma once

inline constexpr const char kSaveScript[] = "/usr/sbin/save.sh";
inline constexpr const char kSoftApScript[] = "/usr/sbin/softap.sh";
inline constexpr const char kPromptPlayer[] = "/home/tinyplay";

inline constexpr const char kPromptNotJoined[] = "/home/ad/weilianwang.wav";
inline constexpr const char kPromptProvisionFailed[] = "/home/ad/lianwangshibai.wav";
inline constexpr const char kPromptUpdateOffered[] = "/home/ad/xitongshengji.wav";
inline constexpr const char kPromptUpdateDone[] = "/home/ad/shengjiwancheng.wav";

// Credential tag stored with credentials the agent has just received.
inline constexpr const char kUnknownCredentialTag[] = "unknown";

// save.sh 1 <tag> <ssid> <password>: each value one argument, no shell.
int save_credentials(const char* tag, const char* ssid, const char* password);
// save.sh <mode> for the modes that take no value (3, 4).
int save_mode(int mode);
// save.sh 9 <version>: the version one argument, no shell.
int save_firmware_version(const char* version);
// softap.sh 0 <ssid> <password>: each value one argument, no shell.
int start_softap(const char* ssid, const char* password);
// "/home/tinyplay <prompt>" through the shell; waits until played.
int play_prompt(const char* prompt_path);
