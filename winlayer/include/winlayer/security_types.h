// SIDs, ACLs and security descriptors.
#pragma once
