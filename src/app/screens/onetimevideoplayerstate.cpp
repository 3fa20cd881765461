/*
 * Wraps one player for the video panel and offers its state to QML. The constructor opens the
 * video, forwards the player's signals and ties the display's sleep inhibitor to playback. The
 * getters keep no copies: each asks the player or the inhibitor at the moment of the call. User
 * commands go straight to the player, and its signals report what came of them.
 */
#include "app/screens/onetimevideoplayerstate.h"

#include "core/displaysleepinhibitor.h"
#include "media/mpvplayer.h"
#include "media/mpvvideooutput.h"

#include <QGuiApplication>

namespace rovuder {

OneTimeVideoPlayerState::OneTimeVideoPlayerState(QObject *parent) : QObject(parent)
{
    // Issued in one go and not waited for; the player carries them out in this order.
    _player = new MpvPlayer(this);
    _videoController = new MpvVideoOutput(_player);
    _player->open(QString::fromLatin1(media));
    // At 0.3 of normal speed a 10 second video takes about 33 seconds to play.
    _player->setSpeed(playbackSpeed);

    // Each property's notify signal is relayed from the player; without its relay a QML binding
    // would keep showing the old value.
    connect(_player, &MpvPlayer::playingChanged, this, &OneTimeVideoPlayerState::playingChanged);
    connect(_player, &MpvPlayer::pausedChanged, this, &OneTimeVideoPlayerState::pausedChanged);
    connect(_player, &MpvPlayer::endedChanged, this, &OneTimeVideoPlayerState::endedChanged);
    connect(_player, &MpvPlayer::positionChanged, this, &OneTimeVideoPlayerState::positionChanged);
    connect(_player, &MpvPlayer::durationChanged, this, &OneTimeVideoPlayerState::durationChanged);
    connect(_player, &MpvPlayer::speedChanged, this, &OneTimeVideoPlayerState::speedChanged);
    connect(_player, &MpvPlayer::volumeChanged, this, &OneTimeVideoPlayerState::volumeChanged);
    connect(_player, &MpvPlayer::mutedChanged, this, &OneTimeVideoPlayerState::mutedChanged);

    m_inhibitor =
        DisplaySleepInhibitor::createForPlatform(QStringLiteral("Rovuder"), QStringLiteral("Playing a video"), this);
    // The lambda uses m_inhibitor, so it is connected only after that exists. It also runs after
    // the relay above: a handler of playingChanged() that reads holdsDisplayAwake() still sees the
    // former hold.
    connect(_player, &MpvPlayer::playingChanged, this, [this] { m_inhibitor->setHeld(_player->isPlaying()); });

    // Paused when the application is put away; it stays paused when it comes back.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Losing the focus alone (ApplicationInactive) does not pause. A video that is not playing
        // is left as it is.
        if ((state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden) && _player->isPlaying())
            _player->setPaused(true);
    });
}

// The inhibitor gives the hold back as it goes; the player starts its release and returns.
OneTimeVideoPlayerState::~OneTimeVideoPlayerState() = default;

QObject *OneTimeVideoPlayerState::videoController() const { return _videoController; }
bool OneTimeVideoPlayerState::isPlaying() const { return _player->isPlaying(); }
bool OneTimeVideoPlayerState::isPaused() const { return _player->isPaused(); }
bool OneTimeVideoPlayerState::hasEnded() const { return _player->hasEnded(); }
double OneTimeVideoPlayerState::position() const { return _player->position(); }
double OneTimeVideoPlayerState::duration() const { return _player->duration(); }
double OneTimeVideoPlayerState::speed() const { return _player->speed(); }
double OneTimeVideoPlayerState::volume() const { return _player->volume(); }
bool OneTimeVideoPlayerState::isMuted() const { return _player->isMuted(); }
bool OneTimeVideoPlayerState::holdsDisplayAwake() const { return m_inhibitor->isHeld(); }

void OneTimeVideoPlayerState::togglePause()
{
    // At the end the pause flag is not toggled but cleared, after the jump to 0, so one call
    // restarts the video whatever the flag was. Before the end the call just flips it.
    if (_player->hasEnded()) {
        _player->seek(0);
        _player->setPaused(false);
    } else {
        _player->setPaused(!_player->isPaused());
    }
}

void OneTimeVideoPlayerState::seek(double seconds) { _player->seek(seconds); }
void OneTimeVideoPlayerState::setVolume(double volume) { _player->setVolume(volume); }
void OneTimeVideoPlayerState::setMuted(bool muted) { _player->setMuted(muted); }

} // namespace rovuder
