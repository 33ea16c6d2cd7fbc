#pragma once

// Synthetic near-infrared frame sets for the simulated co-processor, the fake cameras and the
// evaluation tool.
//
// The model. A frame set is four 640x480 8-bit grey images: a dot and a flood image from a left
// and a right camera. A scene is a face identity seen at a head pose (pan, tilt) in one session.
//
// Flood images: a dark background (about 12) and a bright elliptical face (half axes 90 x 110
// pixels, skin about 130). The face centre encodes the pose: x = 320 - 3 * pan, y = 240 - 2 * tilt
// in the left camera (pan and tilt rounded to whole degrees). The right camera sees the same
// scene through the stereo rig (see "Stereo geometry" below): the face is a plane facing the
// cameras at the scene's face depth, the background a plane further away, and every right-image
// pixel shows what its ray meets on them, so the left-right disparity follows from the rig and
// the depths (about 39 pixels for the face with the defaults). Inside the face an 8x8 grid of 12-pixel cells
// carries the identity: each cell has a brightness between 70 and 190 drawn from the identity
// alone, so the grid is the same for every pose and session. Two dark eye patches sit above the
// grid (skin coloured when the eyes are closed). Pan adds a slight left-right shading, the session
// a small overall brightness offset, and every pixel carries +-8 of noise seeded by the whole
// scene, so two sets never share their bytes while their grids agree.
//
// Dot images: the projector's fixed lattice of 2x2 dots, bright where it falls on the face, faint
// on the background, absent when the laser is off. The projector sits at the left camera, so the
// lattice is fixed in left-image coordinates; the right camera sees each dot where the surface
// point it lights projects (ProjectedDots lists them).
//
// AnalyzeNirImages reads a set back the way the simulated firmware does: it finds the face as the
// pixels above 30 in each flood image, takes the pose from the face centre, the brightness from
// the face mean, counts the projector dots that fall on the face, checks the eye patches, and
// samples the grid (the inner 8x8 pixels of each cell) into a 64-value embedding with zero mean and
// unit length. Embeddings of one identity have a dot product close to 1 across poses and sessions;
// those of two identities are close to 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

constexpr int kNirImageWidth = 640;
constexpr int kNirImageHeight = 480;
constexpr size_t kNirImageSize = 307200;  // kNirImageWidth * kNirImageHeight bytes
constexpr int kNirEmbeddingSize = 64;
// Largest |pan| and |tilt| the generator draws; beyond it the face would leave the image.
constexpr int kNirMaxPoseDegrees = 45;

// A head pose in whole degrees, in the convention of the face service's pose buckets: positive
// pan turns the face towards the image's left. (The co-processor reports pan with the opposite
// sign, which the service's engine inverts.)
struct NirPose {
  int pan = 0;
  int tilt = 0;
  bool operator==(const NirPose& other) const { return pan == other.pan && tilt == other.tilt; }
};

// Depths of the scene's two planes, in metres along the left camera's axis. The face keeps its
// drawn size whatever its depth: only the stereo disparity follows the depth.
constexpr double kNirDefaultFaceDepth = 0.45;
constexpr double kNirDefaultBackgroundDepth = 2.0;

struct NirScene {
  uint32_t identity = 0;   // which face
  float pan = 0.0f;        // degrees, rounded to the nearest whole degree when drawn
  float tilt = 0.0f;
  uint32_t session = 0;    // noise and brightness offset of one capture session
  float exposure = 1.0f;   // scales every grey value; about 0.35 is too dark, 1.7 too bright
  bool face_present = true;
  bool laser_on = true;    // dots in the dot images
  bool eyes_open = true;   // dark eye patches (gaze towards the phone)
  double face_depth = kNirDefaultFaceDepth;              // metres
  double background_depth = kNirDefaultBackgroundDepth;  // metres, beyond the face
};

// --- Stereo geometry ---
//
// Coordinates are the left camera's frame, in metres: x towards the image's right, y down, z along
// the optical axis. The left camera sits at the origin. Pixels are addressed by their integer
// column and row (the pixel (u, v) is the point u, v of the image plane); a 2x2 dot covering
// columns d and d + 1 has its centre at d + 0.5.
struct NirVec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// Pinhole intrinsics in pixels (no distortion).
struct NirCameraIntrinsics {
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
};

struct NirStereoRig {
  NirCameraIntrinsics left;
  NirCameraIntrinsics right;
  // Centre of the right camera in the left frame (the baseline), metres.
  NirVec3 right_position;
  // Orientation of the right camera: a rotation vector (axis times angle, radians) that turns a
  // direction given in the right camera's frame into the left frame.
  NirVec3 right_rotation;
};

// The simulated device's rig: two 640x480 cameras 4 cm apart, the right one turned by 0.002 rad
// about the vertical axis. Its calibration records: sim/nir_images/nir_calibration.h.
NirStereoRig DefaultNirStereoRig();

// Rotation matrix (row-major) of a rotation vector, by Rodrigues' formula.
std::array<double, 9> NirRotationMatrix(const NirVec3& rotation_vector);

// The pixel at which a point appears; false when it lies behind the camera.
bool ProjectToLeft(const NirStereoRig& rig, const NirVec3& point, double* u, double* v);
bool ProjectToRight(const NirStereoRig& rig, const NirVec3& point, double* u, double* v);
// The point of the plane z = depth that the pixel's ray meets; false when the ray meets it behind
// the camera or runs parallel to it.
bool LeftPixelToPlane(const NirStereoRig& rig, double u, double v, double depth, NirVec3* point);
bool RightPixelToPlane(const NirStereoRig& rig, double u, double v, double depth, NirVec3* point);

// One projector dot as both cameras see it (pixel centres), with the depth of the surface it
// lights. Dots whose point the right camera does not see (off its image) are left out.
struct NirDotPair {
  double left_x = 0;
  double left_y = 0;
  double right_x = 0;
  double right_y = 0;
  double depth = 0;
  bool on_face = false;
};
// The true left-right correspondences of the dots drawn for `scene` (none without laser).
std::vector<NirDotPair> ProjectedDots(const NirScene& scene, const NirStereoRig& rig);

// A dot found in a dot image: the centroid of a connected group of pixels above a threshold.
struct NirDot {
  double x = 0;
  double y = 0;
  int pixels = 0;
};
// Bright dots are those on the face (background dots stay below kNirFaceDotThreshold).
constexpr int kNirFaceDotThreshold = 150;
// The dots of an image of kNirImageSize bytes (none for any other size), in raster order of
// their first pixel.
std::vector<NirDot> FindNirDots(const uint8_t* image, size_t size,
                                int threshold = kNirFaceDotThreshold);

struct NirImageSet {
  std::vector<uint8_t> dot_left;
  std::vector<uint8_t> dot_right;
  std::vector<uint8_t> flood_left;
  std::vector<uint8_t> flood_right;
};

// Draws the scene through the default rig (RenderNirImageSet) or through `rig`
// (RenderNirImageSetThroughRig, named apart so that the first stays usable as a function
// pointer). False (and `out` untouched) when the pose lies beyond kNirMaxPoseDegrees, the
// exposure is not a positive finite number, or the depths are not finite with
// 0 < face depth < background depth.
bool RenderNirImageSet(const NirScene& scene, NirImageSet* out);
bool RenderNirImageSetThroughRig(const NirScene& scene, const NirStereoRig& rig, NirImageSet* out);

// The pose AnalyzeNirImages measures on the set drawn from `scene`: its pan and tilt rounded to
// whole degrees.
NirPose ExpectedPose(const NirScene& scene);

using NirEmbedding = std::array<float, kNirEmbeddingSize>;

struct NirFaceAnalysis {
  bool face_found = false;        // a face in both flood images
  int center_x = 0;               // face centre in the left images
  int center_y = 0;
  int disparity = 0;              // left centre x minus right centre x (pixels)
  int mean_brightness = 0;        // mean grey value of the left face
  NirPose pose;                   // in the service's convention (see NirPose)
  int dots_on_face = 0;           // bright dot pixels on the face, left and right together
  bool eyes_open = false;
  NirEmbedding embedding{};       // zero when no face was found
};

// Reads the four images of a set (each kNirImageSize bytes; shorter or longer images give "no
// face"). Any bytes are accepted.
NirFaceAnalysis AnalyzeNirImages(const uint8_t* dot_left, const uint8_t* dot_right,
                                 const uint8_t* flood_left, const uint8_t* flood_right,
                                 size_t image_size);
NirFaceAnalysis AnalyzeNirImages(const NirImageSet& set);

// Dot product of two embeddings (their cosine, as both have unit length).
float EmbeddingSimilarity(const NirEmbedding& a, const NirEmbedding& b);

// The deterministic pseudo-random step shared by the simulations (splitmix64).
uint64_t SplitMix64(uint64_t* state);

}  // namespace host
