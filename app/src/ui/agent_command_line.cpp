#include "ui/agent_command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace kestrova {

namespace {

void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Lets a Kestrova support engineer reach the GivEnergy inverters of this home network,\n"
        "read-only or with the write access that you grant. Start it without options to open its window."));
    parser.addHelpOption();
    parser.addVersionOption();
}

} // namespace

// The options are read with no application object: one made and destroyed before the real one runs
// Qt's post routines, which clear the accessibility factories that Qt Quick installed as it loaded
// (and never installs again), and the window would then be invisible to screen readers. Only an
// answer makes one, for Qt's help to name the program as it was started; the process ends with it.
void answerInformationOptions(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    describeCommandLine(parser);
    // Qt's own window options (-platform, -style ...) are not known yet: the strict parse follows
    // once the window system has taken them.
    parser.parse(arguments);
    const bool help = parser.isSet(QStringLiteral("help"));
    if (!help && !parser.isSet(QStringLiteral("version")))
        return;
    QCoreApplication app(argc, argv);
    if (help)
        parser.showHelp();
    parser.showVersion();
}

void refuseUnknownArguments()
{
    QCommandLineParser parser;
    describeCommandLine(parser);
    parser.process(QCoreApplication::arguments());
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "Unexpected argument: %s\n", qPrintable(parser.positionalArguments().constFirst()));
        std::exit(1);
    }
}

} // namespace kestrova
