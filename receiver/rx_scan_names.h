// Fixed texts of the channel scan (stored texts): list files, the hold
// folder, the survey files and the keywords of a list line. Keywords are
// found as case-sensitive substrings: options anywhere in the line as
// written, the AM and watch keywords in the upper-cased channel name. A
// keyword with a value ends in a blank, which stays in front of the value.
#pragma once
#include "runtime/stored_text.h"

#define SCAN_LIST_FILE TX("scan_list.txt")                 // the ordinary scan's list, in the working directory
#define SURVEY_LIST_FILE TX("survey_list.txt")             // the survey's list without a list number
#define SURVEY_LIST_NUMBERED TX("survey_list_%03i.txt")    // ... with list number n (option -y)
#define SCAN_HOLD_PATTERN TX("\\hold\\*")                  // under the data directory: entries hold a watch channel
#define SURVEY_FILE_SUFFIX TX("_%i.srv")                   // after the survey's start time: the frequency in Hz

#define SCAN_END_KEYWORD TX("#END")        // no line after it is read
#define SCAN_NO_HOLD_KEYWORD TX("/NOHOLD")  // a watch channel is treated as an ordinary one
#define SCAN_HOLD_KEYWORD TX("/HOLD ")     // seconds to stay after the last signal
#define SCAN_GAIN_KEYWORD TX("/GAIN ")     // dB for this channel
#define SCAN_BW_KEYWORD TX("/BW ")         // kHz of the channel filter
#define SCAN_AM_KEYWORD TX("-AM")          // in the name: amplitude modulation (AIRPORT-AM, TWR-AM)

// In the name: a watch channel. Whole words of public-safety and distress
// channel names, chosen so that none is part of an ordinary word.
constexpr int32_t scan_watch_keyword_count = 17;
#define SCAN_WATCH_KEYWORDS                                                                             \
  {TX("POLICE"),    TX("SHERIFF"),  TX("FIREDEPT"),  TX("FIRE-"),    TX("RESCUE"),     TX("AMBULANCE"), \
   TX("PARAMEDIC"), TX("EMERGENCY"), TX("MAYDAY"),   TX("DISTRESS"), TX("COASTGUARD"), TX("LIFEBOAT"),  \
   TX("SAR-"),      TX("MARINE16"), TX("DISASTER"),  TX("CIVILDEF"), TX("HOSPITAL")}
