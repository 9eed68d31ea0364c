/*
 * Sets the class name only; the constructor adds no members.
 */
#include "hintent/cnvtoolsdeployresultns.h"

CNVToolsDeployResultNS::CNVToolsDeployResultNS() { setClassName(QStringLiteral("CNVToolsDeployResultNS")); }
