// The numbers of the starter's messages in its string table.
#pragma once

#define IDS_NO_AGENCY 3
#define IDS_NO_ANSWER 5
#define IDS_NOT_SIGNED_ON 6
#define IDS_CANNOT_START 7
#define IDS_NOT_INSTALLED 8
