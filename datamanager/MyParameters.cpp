#include "datamanager/MyParameters.h"

CMyParameters::CMyParameters() : CParameters(std::string()) {}

CMyParameters::~CMyParameters() = default;
