#pragma once
// The vector document of one job: it reads the template's vector section into
// the job's object set and carries the drawing helpers of the overlay.
#include <QObject>
#include <QString>

namespace loom {

class TN3D;
class VectorObjectSet;

class VectorDraw : public QObject {
    Q_OBJECT
public:
    // `userDataDir` is the per-user data folder; the scratch file
    // userDataDir + "/vector.dat" is deleted here (if present) and again on
    // destruction. Nothing in the server creates or reads it. An empty
    // folder name means no scratch file is touched.
    explicit VectorDraw(const QString& userDataDir = QString());
    ~VectorDraw() override;

    void setDocument(TN3D* document) { document_ = document; }
    TN3D* document() const { return document_; }
    void setObjectSet(VectorObjectSet* set) { objectSet_ = set; }
    VectorObjectSet* objectSet() const { return objectSet_; }

    QString scratchFilePath() const;

private:
    void removeScratchFile() const;

    QString userDataDir_;
    TN3D* document_ = nullptr;              // not owned
    VectorObjectSet* objectSet_ = nullptr;  // not owned
};

}  // namespace loom
