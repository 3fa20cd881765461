/*
 * Checks tokens ahead of a request's body, reads and changes the profile of a token's user, and
 * serves the published pictures. The early token check passes on only a yes or a refusal, so the
 * profile handlers authenticate again on the worker to learn who the user is. An upload is
 * checked, published under a fresh random name and answered with its address; serving cuts the
 * name back out of the path and asks the store whether it is still in use. Exceptions thrown by
 * offloaded work become the context's 500 reply.
 */
#include "handlers/access.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/servicecontext.h"
#include "http/bodies.h"
#include "store/picturestore.h"
#include "store/store.h"
#include "verdicts/imagecheck.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace rovuder::service {

namespace {

nlohmann::ordered_json profileData(ServiceContext &context, const User &user)
{
    // A user without a picture gets profile_image as JSON null, so the member is present either
    // way.
    return {{"customer_name", user.displayName},
            {"profile_image",
             user.picture ? nlohmann::ordered_json(context.pictureUrl(*user.picture)) : nlohmann::ordered_json()}};
}

// Makes 16 random bytes into 32 lower-case hex digits and adds the extension: bytes 10 and 255
// become "0aff". hex has room for two digits and the closing NUL.
std::string randomName(const std::string &extension)
{
    unsigned char bytes[16];
    // RAND_bytes returns 1 only on success. Anything else must not yield a name, as the bytes
    // would not be random; the exception ends the upload before anything is published.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for a picture name");
    std::string name;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name + "." + extension;
}

} // namespace

// done gets nullopt when the request may go on, or the response that refuses it.
void checkToken(ServiceContext &context, const Request &header, std::function<void(std::optional<Response>)> done)
{
    // A header without a token's form is refused here on the calling thread, without a worker or
    // the store.
    if (!hasTokenForm(header.authorization))
        return done(unauthorized());
    // done is needed twice: wrapped as the Respond, so that an exception in the work arrives as a
    // refusal with a 500, and in the work itself, which ignores its own Respond parameter because
    // that one cannot say "go on".
    context.offload([done](Response refusal) { done(std::move(refusal)); },
                    [&context, header, done](Respond &) {
                        if (authenticate(context, header.authorization))
                            done(std::nullopt);
                        else
                            done(unauthorized());
                    });
}

void getProfile(ServiceContext &context, Request &&request, Respond respond)
{
    // The whole request moves into the closure, since it has to outlive this call until a worker
    // runs the work.
    context.offload(respond, [&context, request = std::move(request)](Respond &done) {
        const std::optional<User> user = authenticate(context, request.authorization);
        if (!user)
            return done(unauthorized());
        done(ServiceContext::reply(
            200, {{"success", "1"}, {"message", "Profile loaded"}, {"data", profileData(context, *user)}}));
    });
}

void updateCustomerName(ServiceContext &context, Request &&request, Respond respond)
{
    context.offload(respond, [&context, request = std::move(request)](Respond &done) {
        // Comes before the form is parsed, so a request without a valid token learns nothing about
        // its fields.
        const std::optional<User> user = authenticate(context, request.authorization);
        if (!user)
            return done(unauthorized());
        const auto form = formOf(request, done, "Send the name as form fields.");
        if (!form)
            return;
        const std::string *name = findField(*form, "customer_name", done);
        if (!name)
            return;
        // NUL is valid UTF-8 but no engine keeps it alike (PostgreSQL refuses it in text).
        if (!isValidUtf8(*name) || name->find('\0') != std::string::npos)
            return done(ServiceContext::failure(400, "The name must be UTF-8 text."));
        // Counts bytes, not characters: with the default limit of 1000, a name of 500 two-byte
        // letters such as é just fits and 501 do not.
        if (name->size() > context.settings().maxNameBytes)
            return done(ServiceContext::failure(400, "The name is too long."));
        context.store().setDisplayName(user->id, *name);
        done(ServiceContext::reply(
            200, {{"success", "1"}, {"message", "Name updated"}, {"data", {{"customer_name", *name}}}}));
    });
}

void updateProfile(ServiceContext &context, Request &&request, Respond respond)
{
    context.offloadPicture(respond, [&context, request = std::move(request)](Respond &done) {
        const std::optional<User> user = authenticate(context, request.authorization);
        if (!user)
            return done(unauthorized());
        std::string error;
        const auto parts = parseMultipart(request.contentType, request.body, &error);
        if (!parts)
            return done(ServiceContext::failure(400, error));
        // Points into parts, which must stay alive until publish. The first part named
        // profile_image wins; later ones of that name are ignored.
        const MultipartPart *file = nullptr;
        for (const MultipartPart &part : *parts)
            if (part.name == "profile_image" && !file)
                file = &part;
        if (!file)
            return done(ServiceContext::failure(400, "The file part profile_image is missing."));
        const ImageVerdict image = checkImage(file->data, context.settings().image);
        // Too large gives 413; every other refusal by the check gives 415.
        if (!image.ok)
            return done(ServiceContext::failure(image.tooLarge ? 413 : 415, image.error));

        // The extension is the one the image check returned, not one taken from the client's file
        // name.
        const std::string name = randomName(image.extension);
        // Done before the reply is built: if it throws, the client gets a 500 and no address of an
        // unpublished picture.
        context.pictures().publish(user->id, name, file->data);
        done(ServiceContext::reply(200,
                                   {{"success", "1"},
                                    {"message", "Profile picture updated"},
                                    {"data", {{"profile_image", context.pictureUrl(name)}}}}));
    });
}

void servePicture(ServiceContext &context, Request &&request, Respond respond)
{
    context.offload(respond, [&context, path = request.path, ifNoneMatch = request.ifNoneMatch](Respond &done) {
        // The router sends only paths under the prefix here, so substr stays in range:
        // "/media/ab.png" leaves "ab.png".
        const std::string name = path.substr(std::strlen(mediaPrefix));
        // The form is tested first, so the store is asked only about names that could be pictures.
        if (!isPictureName(name) || !context.store().pictureInUse(name))
            return done(ServiceContext::failure(404, "There is no such picture."));
        // A name is never given to other bytes: it is a strong tag, and the bytes may be kept
        // for as long as a cache likes (by the viewer only: a replaced picture must not live on
        // in a shared cache).
        const std::string tag = '"' + name + '"';
        Response r;
        r.contentType = pictureContentType(name);
        r.headers = {{"ETag", tag}, {"Cache-Control", "private, max-age=31536000, immutable"}};
        // Answered before the file is opened, so a viewer with a current copy costs no file
        // access. The in-use test above still comes first: a picture no longer in use gives 404
        // even when the tag matches.
        if (noneMatchNames(ifNoneMatch, tag)) {
            r.status = 304;
            return done(std::move(r));
        }
        auto picture = context.pictures().open(name);
        // The store's answer and the file are not read in one step, so a picture replaced in
        // between can be missing here.
        if (!picture)
            return done(ServiceContext::failure(404, "There is no such picture."));
        // release() hands the file over to the OpenFile, which the response shares, so it does not
        // end with the local picture.
        r.file = std::make_shared<OpenFile>(picture->file.release(), picture->size);
        done(std::move(r));
    });
}

} // namespace rovuder::service
